#pragma once
// What was lost before it was sent, counted for the service's client reports.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dorvan::services::reporting {

// Reports lost before they were sent, by reason and category, as the
// service's client reports count them ("queue_overflow", "ratelimit_backoff";
// "error", "attachment"...). Thread-safe.
class discard_counter {
 public:
  using counts = std::map<std::pair<std::string, std::string>, std::uint64_t>;
  void add(std::string_view reason, std::string_view category, std::uint64_t quantity = 1);
  // The counts so far, and starts again from zero.
  auto take() -> counts;
  // Adds counts taken before back (their report did not reach the service).
  void restore(const counts& taken);
  // The payload of a "client_report" item; nothing when nothing was lost.
  static auto report(const counts& taken) -> std::optional<std::string>;

 private:
  std::mutex m_mutex;
  counts m_counts;
};

}  // namespace dorvan::services::reporting
