#pragma once
// How the crash-reporter process reports through the crash-reporting client.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/reporting/client.h"

namespace dorvan::services::crash {

using reporting::client;

// Marks every event of this process with the extra entry "event.process" =
// "crash-reporter".
void mark_reporter_process(client& c);

// Sends one fatal event with the dump attached as a minidump (named after the
// file, or "minidump.dmp"), without the "event.process" entry, and waits for
// the client to deliver or keep it. The file is removed only once the event
// was sent or stored in the outbox; with a disabled client, an outbox that
// cannot be written or a wait that runs out it stays for a later start.
// Returns whether the file was handed on.
auto report_minidump(client& c, const std::filesystem::path& dump) -> bool;

// The dumps ("*.dmp") that an earlier start left in `dir`, oldest first.
auto leftover_dumps(const std::filesystem::path& dir) -> std::vector<std::filesystem::path>;

// The crash-reporter process's whole work: marks its events
// (mark_reporter_process), hands on the dumps an earlier start left in
// `dump_dir` (the temporary folder when empty) beside serving, serves the
// process that started this one on `socket_path` (serve_crash_reporter,
// crash_reporter.h), reporting each dump it writes, and closes the client.
// Returns the status for the process: 0 once the application has gone, 1
// when the socket cannot be served. Main thread, once.
auto run_crash_reporter(const std::shared_ptr<client>& c, const std::string& socket_path,
                        const std::filesystem::path& dump_dir) -> int;

}  // namespace dorvan::services::crash
