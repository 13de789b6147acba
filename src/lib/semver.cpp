/*
 * Turns version text into a semver, writes it back as text and orders two of them. Parsing cuts
 * off the build metadata at the first plus, then the pre-release at the first hyphen, and what
 * remains must be three dot-separated numbers. The first broken rule ends parsing with a message.
 * The ordering leans on parse having refused leading zeros in numeric identifiers.
 */
#include "lib/semver.h"

#include <algorithm>
#include <charconv>

namespace dorvan {
namespace {

auto is_digits(std::string_view s) -> bool {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

auto parse_number(std::string_view s, const char* what) -> std::expected<std::uint64_t, std::string> {
  if (!is_digits(s))
    return std::unexpected(std::string("invalid ") + what + " version number `" + std::string(s) + "`");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up here: 18446744073709551616 is all digits but one above the 64-bit maximum,
  // so from_chars reports an error.
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected(std::string(what) + " version number is too large");
  return v;
}

// Keeps empty pieces, so "a..b" gives "a", "", "b" and an empty string gives one empty piece;
// callers then refuse the empty ones. The views point into the caller's text.
auto split(std::string_view s, char sep) -> std::vector<std::string_view> {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

auto valid_identifier(std::string_view s) -> bool {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

auto semver::parse(std::string_view text) -> std::expected<semver, std::string> {
  semver v;
  std::string_view core = text;
  // Build metadata goes first because it may hold hyphens: in "1.2.3+a-b" the hyphen must not
  // start a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    for (auto id : split(v.build, '.')) {
      if (!valid_identifier(id)) return std::unexpected("invalid build metadata `" + v.build + "`");
    }
  }
  // Only the first hyphen separates; later ones belong to identifiers, as in "rc.1.x-y".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      if (!valid_identifier(id))
        return std::unexpected("invalid pre-release `" + std::string(core.substr(dash + 1)) + "`");
      // A lone "0" passes, and so does "0a", which is not purely numeric.
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return std::unexpected("invalid leading zero in pre-release identifier");
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3)
    return std::unexpected("unexpected version format `" + std::string(text) + "`: expected major.minor.patch");
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

auto semver::to_string() const -> std::string {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

auto operator<=>(const semver& a, const semver& b) -> std::strong_ordering {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "2" sorts before "10" and no
      // conversion can overflow. At equal length, text order equals numeric order.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the shorter list sorts first: alpha before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace dorvan
