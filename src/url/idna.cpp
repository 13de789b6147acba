// Domain to ASCII. ASCII labels are only lower-cased (UTS #46 maps nothing
// else in ASCII when STD3 rules are off); labels with non-ASCII characters or
// an "xn--" prefix go through libidn2's UTS #46 non-transitional processing,
// one label at a time so that its DNS length limits on whole names do not
// apply.
#include <idn2.h>

#include <cstdlib>
#include <string>

#include "url/url.h"
#include "url/url_record.h"

namespace dorvan::url {
namespace {

// Length of a label separator at s[i] ('.', U+3002, U+FF0E, U+FF61), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
  if (s[i] == '.') return 1;
  if (i + 3 <= s.size()) {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]),
         c = static_cast<unsigned char>(s[i + 2]);
    if (a == 0xe3 && b == 0x80 && c == 0x82) return 3;
    if (a == 0xef && b == 0xbc && c == 0x8e) return 3;
    if (a == 0xef && b == 0xbd && c == 0xa1) return 3;
  }
  return 0;
}

bool process_label(std::string_view label, std::string& out) {
  bool ascii = true;
  for (char c : label)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  const bool ace = label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
                   label[2] == '-' && label[3] == '-';
  if (ascii && !ace) {
    for (char c : label) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return true;
  }
  if (ace && !ascii) return false;  // an ACE prefix on non-ASCII text is never valid Punycode
  std::string z;
  if (ascii) {
    for (char c : label) z.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  } else {
    z.assign(label);
  }
  if (z.find('\0') != std::string::npos) return false;
  char* result = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()), reinterpret_cast<uint8_t**>(&result),
                          IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return false;
  out += result;
  idn2_free(result);
  return true;
}

}  // namespace

auto domain_to_ascii(std::string_view domain) -> std::optional<std::string> {
  std::string out;
  out.reserve(domain.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size();) {
    std::size_t sep = i < domain.size() ? separator_at(domain, i) : 1;
    if (sep == 0) {
      ++i;
      continue;
    }
    if (!process_label(domain.substr(start, i - start), out)) return std::nullopt;
    if (i < domain.size()) out.push_back('.');
    i += sep;
    start = i;
  }
  if (out.empty()) return std::nullopt;
  for (char c : out)
    if (detail::is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

}  // namespace dorvan::url
