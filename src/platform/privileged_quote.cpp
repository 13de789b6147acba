/*
 * Builds each result byte by byte; only shell_quote adds the surrounding quotes.
 */
#include "platform/privileged.h"

namespace dorvan::platform {

// Empty text gives '', still one word; a'b gives 'a'\''b'.
auto shell_quote(std::string_view text) -> std::string {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

auto applescript_escape(std::string_view text) -> std::string {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace dorvan::platform
