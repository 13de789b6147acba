#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build) with
// the standard ordering.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan {

struct semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;             // ignored by comparisons

  static auto parse(std::string_view text) -> std::expected<semver, std::string>;
  auto to_string() const -> std::string;
  friend auto operator<=>(const semver& a, const semver& b) -> std::strong_ordering;
  friend auto operator==(const semver& a, const semver& b) -> bool { return (a <=> b) == 0; }
};

}  // namespace dorvan
