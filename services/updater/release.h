#pragma once
// The release manifest of the update service, version ordering, request URLs
// and the values of this build's platform.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/semver.h"

namespace dorvan::services::updater {

// This build's platform, fixed when it is compiled.
struct platform_values {
  std::string os;           // "linux"
  std::string arch;         // "x86_64"
  std::string bundle_kind;  // "app"
};
auto build_platform() -> const platform_values&;

struct release_asset {
  std::string url;
  std::string signature;
};

struct release_manifest {
  semver version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as rewritten by format_rfc3339
  std::map<std::string, release_asset> platforms;
  std::optional<release_asset> flat;  // the manifest without `platforms`
  nlohmann::json raw;
};

// Reads a manifest. Fails with a message naming the missing or malformed
// field, e.g. "the `signature` field was not set on the updater response".
auto parse_manifest(const nlohmann::json& value) -> std::expected<release_manifest, std::string>;

// RFC 3339 date-time with offset. Fails with the reason.
struct rfc3339_time {
  int year, month, day, hour, minute, second;
  std::string fraction;  // digits after the point, possibly empty
  int offset_minutes;    // east of UTC
};
auto parse_rfc3339(std::string_view text) -> std::expected<rfc3339_time, std::string>;
auto format_rfc3339(const rfc3339_time& t) -> std::string;

// Whether `release` replaces `current`: strictly newer by precedence, ties on
// precedence broken by build metadata; with downgrades allowed, any
// difference at all.
auto is_update(const semver& current, const semver& release, bool allow_downgrades) -> bool;
// Build-metadata order: identifiers in turn, numeric ones by value and before
// alphanumeric ones; a version without metadata sorts first.
auto compare_build(std::string_view a, std::string_view b) -> std::strong_ordering;

// The endpoint URL with its placeholders filled in (both spellings); the
// version has "+", controls and DEL percent-encoded.
auto fill_endpoint(std::string_view templ, std::string_view current_version, std::string_view target,
                   const platform_values& platform) -> std::string;

// The archive for this platform: with `target`, exactly that key; without,
// "<os>-<arch>-<kind>" then "<os>-<arch>".
auto resolve_asset(const release_manifest& manifest, const std::optional<std::string>& target,
                   const platform_values& platform) -> std::expected<release_asset, std::string>;

// The folder that an install replaces: the executable's folder, or the
// `.app` folder when the executable sits in "Contents/MacOS". Fails with
// "Failed to determine updater package extract path.".
auto bundle_path_for(const std::filesystem::path& executable) -> std::expected<std::filesystem::path, std::string>;

// "404 Not Found"; the number alone for unknown codes.
auto status_text(int status) -> std::string;

}  // namespace dorvan::services::updater
