#pragma once
// The text of a system error as this program words it: "<description> (os
// error N)". Thread-safe (the description comes from the standard library's
// system category, not from strerror's shared buffer).

#include <string>
#include <system_error>

namespace dorvan::platform {

inline auto os_error(int code) -> std::string {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}
inline auto os_error(const std::error_code& ec) -> std::string {
  return os_error(ec.value());
}

}  // namespace dorvan::platform
