#pragma once
// How the crash-reporter process reports through the crash-reporting client.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/reporting/client.h"

namespace dorvan::services::crash {

using reporting::client;

// Marks every event of this process with the extra entry "event.process" =
// "crash-reporter".
void mark_reporter_process(client& c);

// The dumps' reports of one crash-reporter process, each settled by what the
// transport made of its envelope, however long that takes. Thread-safe.
class dump_reports {
 public:
  explicit dump_reports(std::shared_ptr<client> c);

  // Queues one fatal event for the dump, without the "event.process" entry,
  // with the dump attached as a minidump (named after the file, or
  // "minidump.dmp"). The event is dated by the dump's time stamp (the time of
  // the crash), and its id is the dump's name when that is one (32
  // lower-case hex digits), so that a dump reported twice (its reporter ended
  // before it could delete it) is still one event at the service. While the
  // report is pending the dump is claimed (crash_reporter.h); once the
  // envelope is sent or stored in the outbox the dump is deleted, and when
  // neither happened it goes back under its name for a later start. Returns
  // whether the report was queued; false, with the dump left as it was, when
  // the client is disabled or closed, another process holds the dump, or it
  // cannot be read.
  auto report(const std::filesystem::path& dump) -> bool;
  // Waits until every report queued so far has settled, at most `timeout`;
  // false when some are still pending.
  auto wait(std::chrono::milliseconds timeout) -> bool;

 private:
  struct state {
    std::mutex mutex;
    std::condition_variable settled;
    std::size_t pending = 0;
  };
  std::shared_ptr<client> m_client;
  std::shared_ptr<state> m_state;
};

// The time stamp of a minidump (its header's, seconds since the epoch) as an
// RFC 3339 text in UTC; nothing when `bytes` is not a minidump.
auto minidump_time(std::string_view bytes) -> std::optional<std::string>;

// The dumps ("*.dmp", not those being written or reported) that an earlier
// start left in `dir`, oldest first.
auto leftover_dumps(const std::filesystem::path& dir) -> std::vector<std::filesystem::path>;

// How long the reporter waits, once its application has gone, for the
// reports it queued to be sent or stored: longer than one request may take.
inline constexpr std::chrono::seconds k_settle_timeout{60};

// The crash-reporter process's whole work: marks its events
// (mark_reporter_process), tidies `dump_dir` (the temporary folder when
// empty) and reports the dumps an earlier start left there beside serving,
// serves `application` on `socket_path` (serve_crash_reporter,
// crash_reporter.h), reporting each dump it writes, waits for the reports to
// settle (k_settle_timeout at most) and closes the client. Returns the status
// for the process: 0 once the application has gone (at once when
// `application` is 0), 1 when the socket cannot be served. Main thread, once.
auto run_crash_reporter(const std::shared_ptr<client>& c, const std::string& socket_path,
                        const std::filesystem::path& dump_dir, pid_t application) -> int;

}  // namespace dorvan::services::crash
