#pragma once
// The rate limits the reporting service announces, by category.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace dorvan::services::reporting {

// Limits the service announced, by category; the empty category is "all".
class rate_limits {
 public:
  using clock = std::chrono::steady_clock;
  // Reads a response: X-Sentry-Rate-Limits when present, else Retry-After on a
  // 429 (60 seconds when that header is missing or unreadable).
  void update(const platform::http_head& head, clock::time_point now);
  auto limited(std::string_view category, clock::time_point now) const -> bool;

 private:
  std::map<std::string, clock::time_point, std::less<>> m_until;
};

}  // namespace dorvan::services::reporting
