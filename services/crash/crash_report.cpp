#include "services/crash/crash_report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/signal_stack.h"
#include "services/crash/crash_reporter.h"

namespace dorvan::services::crash {
namespace {

constexpr const char* k_process_entry = "event.process";

#if defined(DORVAN_TEST_HOOKS)
// Test builds only: each dump written, and what became of each report, is
// written as a probe line.
auto probing() -> bool {
  return std::getenv("DORVAN_TEST_PROBE") != nullptr;
}

void probe_dump(const written_dump& dump) {
  if (!probing()) return;
  std::fprintf(stderr, "probe: minidump %s %llu %llu\n", dump.file.filename().c_str(),
               static_cast<unsigned long long>(dump.size),
               static_cast<unsigned long long>(dump.written_time_ns - dump.fault_time_ns));
  std::fflush(stderr);
}

void probe_settled(const std::string& name, reporting::delivery d) {
  if (!probing()) return;
  const char* how = d == reporting::delivery::sent      ? "sent"
                    : d == reporting::delivery::stored  ? "stored"
                    : d == reporting::delivery::dropped ? "dropped"
                                                        : "kept";
  std::fprintf(stderr, "probe: minidump-report %s %s\n", name.c_str(), how);
  std::fflush(stderr);
}
#else
void probe_dump(const written_dump&) {}
void probe_settled(const std::string&, reporting::delivery) {}
#endif

// A dump's name, when it is one this reporter gave (crash_reporter.cpp: 16
// random bytes in lower-case hex), is a valid event id.
auto event_id_of(const std::filesystem::path& dump) -> std::optional<std::string> {
  if (dump.extension() != ".dmp") return std::nullopt;
  auto stem = dump.stem().string();
  if (stem.size() != 32 || stem.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return stem;
}

}  // namespace

void mark_reporter_process(client& c) {
  c.set_extra(k_process_entry, "crash-reporter");
}

auto minidump_time(std::string_view bytes) -> std::optional<std::string> {
  // "MDMP", version, stream count, directory, checksum, time stamp.
  if (bytes.size() < 32 || bytes.substr(0, 4) != "MDMP") return std::nullopt;
  std::uint32_t stamp = 0;
  std::memcpy(&stamp, bytes.data() + 20, sizeof stamp);
  if (stamp == 0) return std::nullopt;
  const std::time_t seconds = stamp;
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

dump_reports::dump_reports(std::shared_ptr<client> c) : m_client(std::move(c)), m_state(std::make_shared<state>()) {}

auto dump_reports::report(const std::filesystem::path& dump) -> bool {
  if (!m_client || !m_client->enabled()) return false;
  // Claimed first: another reporter (a second start of the application)
  // that finds the same dump leaves it alone.
  const auto claimed = dump.parent_path() / owned_name(k_reporting_prefix, dump);
  if (::rename(dump.c_str(), claimed.c_str()) != 0) return false;
  std::ifstream in(claimed, std::ios::binary);
  if (!in) {
    ::rename(claimed.c_str(), dump.c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  nlohmann::json event{{"level", "fatal"}};
  if (auto id = event_id_of(dump)) event["event_id"] = *id;
  if (auto when = minidump_time(bytes)) event["timestamp"] = *when;
  std::string name = dump.filename().string();
  if (name.empty()) name = "minidump.dmp";
  std::vector<reporting::attachment> attachments;
  attachments.push_back({name, "application/octet-stream", "event.minidump", std::move(bytes)});
  {
    std::lock_guard lock(m_state->mutex);
    ++m_state->pending;
  }
  // Called once, on the transport thread, or in close() for an envelope still
  // queued then.
  auto settle = [s = m_state, claimed, dump, name](reporting::delivery d) {
    probe_settled(name, d);
    std::error_code ec;
    // Settled: delivered, kept in the outbox, or refused for good by the
    // service (sending it again at every start would only be refused again).
    if (d != reporting::delivery::not_kept) {
      std::filesystem::remove(claimed, ec);
    } else {
      ::rename(claimed.c_str(), dump.c_str());
    }
    std::lock_guard lock(s->mutex);
    --s->pending;
    s->settled.notify_all();
  };
  const auto id = m_client->capture_event(
      std::move(event), std::move(attachments), [](reporting::scope& s) { s.remove_extra(k_process_entry); }, settle);
  if (id.empty()) {
    // Not queued: `settle` will never be called.
    ::rename(claimed.c_str(), dump.c_str());
    std::lock_guard lock(m_state->mutex);
    --m_state->pending;
    m_state->settled.notify_all();
    return false;
  }
  return true;
}

auto dump_reports::wait(std::chrono::milliseconds timeout) -> bool {
  std::unique_lock lock(m_state->mutex);
  return m_state->settled.wait_for(lock, timeout, [&] { return m_state->pending == 0; });
}

auto leftover_dumps(const std::filesystem::path& dir) -> std::vector<std::filesystem::path> {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->path().extension() != ".dmp") continue;
    if (it->path().filename().string().starts_with('.')) continue;
    found.emplace_back(it->last_write_time(ignored), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

auto run_crash_reporter(const std::shared_ptr<client>& c, const std::string& socket_path,
                        const std::filesystem::path& dump_dir, pid_t application) -> int {
  // The reports made from here on are finished even when the application
  // ends meanwhile; serving notices its end within a moment.
  stop_following_application();
  mark_reporter_process(*c);
  const auto dumps = dump_dir.empty() ? temporary_folder() : dump_dir;
  tidy_dump_folder(dumps);
  dump_reports reports(c);
  // Dumps that an earlier start could not hand on go now, beside serving;
  // also when the application has ended before this process looked (it does
  // not wait for this process to start).
  std::thread leftovers;
  if (c->enabled()) {
    if (auto found = leftover_dumps(dumps); !found.empty()) {
      leftovers = std::thread([&reports, found = std::move(found)] {
        platform::ensure_signal_stack();
        for (const auto& dump : found) reports.report(dump);
      });
    }
  }
  if (application == 0) {
    drop_inherited_listener(socket_path);
    if (leftovers.joinable()) leftovers.join();
    reports.wait(k_settle_timeout);
    c->close();
    return 0;
  }
  const int status = serve_crash_reporter({
      .socket_path = socket_path,
      .dump_dir = dumps,
      .peer = application,
      .on_dump =
          [&reports](const written_dump& dump) {
            probe_dump(dump);
            reports.report(dump.file);
          },
  });
  if (leftovers.joinable()) leftovers.join();
  // The application has gone (a crash ends it): what this process reports is
  // still on its way, and goes before the process ends.
  reports.wait(k_settle_timeout);
  c->close();
  return status;
}

}  // namespace dorvan::services::crash
