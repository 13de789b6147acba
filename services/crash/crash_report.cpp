#include "services/crash/crash_report.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/signal_stack.h"
#include "services/crash/crash_reporter.h"

namespace dorvan::services::crash {
namespace {

constexpr const char* k_process_entry = "event.process";
// Long enough for a dump of a few megabytes on a slow link; what is not out
// by then waits in the client's outbox.
constexpr std::chrono::seconds k_delivery_timeout{10};

#if defined(DORVAN_TEST_HOOKS)
// Test builds only: each dump written is reported as a probe line.
void probe_dump(const written_dump& dump) {
  if (std::getenv("DORVAN_TEST_PROBE") == nullptr) return;
  std::fprintf(stderr, "probe: minidump %s %llu %llu\n", dump.file.filename().c_str(),
               static_cast<unsigned long long>(dump.size),
               static_cast<unsigned long long>(dump.written_time_ns - dump.fault_time_ns));
  std::fflush(stderr);
}
#else
void probe_dump(const written_dump&) {}
#endif

}  // namespace

void mark_reporter_process(client& c) {
  c.set_extra(k_process_entry, "crash-reporter");
}

auto report_minidump(client& c, const std::filesystem::path& dump) -> bool {
  if (!c.enabled()) return false;
  std::ifstream in(dump, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::string name = dump.filename().string();
  if (name.empty()) name = "minidump.dmp";
  std::vector<reporting::attachment> attachments;
  attachments.push_back({std::move(name), "application/octet-stream", "event.minidump", std::move(bytes)});
  auto outcome = std::make_shared<std::promise<reporting::delivery>>();
  auto result = outcome->get_future();
  const auto id = c.capture_event(
      nlohmann::json{{"level", "fatal"}}, std::move(attachments),
      [](reporting::scope& s) { s.remove_extra(k_process_entry); },
      [outcome](reporting::delivery d) { outcome->set_value(d); });
  if (id.empty()) return false;
  if (result.wait_for(k_delivery_timeout) != std::future_status::ready) return false;
  const auto delivered = result.get();
  if (delivered != reporting::delivery::sent && delivered != reporting::delivery::stored) return false;
  std::error_code ec;
  std::filesystem::remove(dump, ec);
  return true;
}

auto leftover_dumps(const std::filesystem::path& dir) -> std::vector<std::filesystem::path> {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->path().extension() != ".dmp") continue;
    found.emplace_back(it->last_write_time(ignored), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

auto run_crash_reporter(const std::shared_ptr<client>& c, const std::string& socket_path,
                        const std::filesystem::path& dump_dir) -> int {
  mark_reporter_process(*c);
  const auto dumps = dump_dir.empty() ? temporary_folder() : dump_dir;
  // Dumps that an earlier start could not hand on go now, beside serving.
  std::thread leftovers;
  if (c->enabled()) {
    if (auto found = leftover_dumps(dumps); !found.empty()) {
      leftovers = std::thread([&c, found = std::move(found)] {
        platform::ensure_signal_stack();
        for (const auto& dump : found) report_minidump(*c, dump);
      });
    }
  }
  const int status = serve_crash_reporter({
      .socket_path = socket_path,
      .dump_dir = dumps,
      .peer = getppid(),
      .on_dump =
          [&c](const written_dump& dump) {
            probe_dump(dump);
            report_minidump(*c, dump.file);
          },
  });
  if (leftovers.joinable()) leftovers.join();
  c->close();
  return status;
}

}  // namespace dorvan::services::crash
