#include "services/crash/crash_report.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

namespace dorvan::services::crash {
namespace {

constexpr const char* k_process_tag = "event.process";
// Long enough for a dump of a few megabytes on a slow link; what is not out
// by then waits in the client's outbox.
constexpr std::chrono::seconds k_flush_timeout{10};

}  // namespace

void mark_reporter_process(client& c) {
  c.set_tag(k_process_tag, "crash-reporter");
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
  const auto id = c.capture_event(nlohmann::json{{"level", "fatal"}}, std::move(attachments),
                                  [](reporting::scope& s) { s.remove_tag(k_process_tag); });
  if (id.empty()) return false;
  // Sent, or kept in the outbox by the client: the file is no longer needed.
  // A flush that runs out of time leaves it, so that the dump is not lost.
  if (!c.flush(k_flush_timeout)) return true;
  std::error_code ec;
  std::filesystem::remove(dump, ec);
  return true;
}

}  // namespace dorvan::services::crash
