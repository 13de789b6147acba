#pragma once

// UTF-8 as the URL library reads and writes it. Nothing here rejects input:
// an invalid byte is one unit of its own, and each caller says what stands
// for it.

#include <cstddef>
#include <string>
#include <string_view>

namespace dorvan::url {

struct utf8_unit {
  char32_t code_point;  // the byte itself when !valid
  std::size_t length;   // 1 when !valid
  bool valid;
};

// The code point that starts at s[i] (i < s.size()).
inline auto decode_utf8_at(std::string_view s, std::size_t i) -> utf8_unit {
  const auto c = static_cast<unsigned char>(s[i]);
  const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 1) return {c, 1, true};
  if (len == 0 || i + len > s.size()) return {c, 1, false};
  char32_t cp = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return {c, 1, false};
    cp = (cp << 6) | (d & 0x3f);
  }
  return {cp, static_cast<std::size_t>(len), true};
}

// What an invalid byte becomes when a whole text is decoded.
enum class invalid_utf8 { keep_byte, replace };

inline auto decode_utf8(std::string_view s, invalid_utf8 how) -> std::u32string {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto unit = decode_utf8_at(s, i);
    out.push_back(unit.valid || how == invalid_utf8::keep_byte ? unit.code_point : char32_t{0xfffd});
    i += unit.length;
  }
  return out;
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace dorvan::url
