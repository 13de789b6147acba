/*
 * Finds a header by name, ignoring letter case; the first match wins.
 */
#include <algorithm>
#include <cctype>

#include "platform/http.h"

namespace dorvan::platform {

auto find_header(const http_headers& headers, std::string_view name) -> std::optional<std::string_view> {
  const auto same = [name](const auto& entry) {
    return std::ranges::equal(entry.first, name, [](char a, char b) {
      // std::tolower is undefined for negative values, which a plain char may hold.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  const auto it = std::ranges::find_if(headers, same);
  if (it == headers.end()) return std::nullopt;
  // Points into `headers`, so it must not outlive them.
  return std::string_view(it->second);
}

}  // namespace dorvan::platform
