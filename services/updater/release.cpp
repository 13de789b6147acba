/*
 * Turns the update service's JSON answer into a decision and a download. parse_manifest checks and
 * normalises the version, the date and the archive URLs; is_update weighs the release against the
 * running version; resolve_asset picks the archive for a platform. fill_endpoint prepares the
 * request URL beforehand, and bundle_path_for finds the folder that an install replaces. Failures
 * travel as strings in std::expected, and the first fault ends a parse. No state is kept between
 * calls except constants.
 */
#include "services/updater/release.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "url/url.h"

#ifndef DORVAN_UPDATER_OS
// Used when the build does not define the macro. A definition given to the compiler has to be a
// string literal, since build_platform initialises a std::string from it.
#define DORVAN_UPDATER_OS "linux"
#endif
#ifndef DORVAN_UPDATER_ARCH
#define DORVAN_UPDATER_ARCH "x86_64"
#endif
#ifndef DORVAN_UPDATER_BUNDLE_KIND
#define DORVAN_UPDATER_BUNDLE_KIND "app"
#endif

namespace dorvan::services::updater {
namespace {

using json = nlohmann::json;

// Describes a JSON value for an error message: 7 gives "integer `7`", and dump() puts the quotes
// around a string. Arrays and objects are named by kind alone, so their contents never fill the
// message.
auto type_name(const json& v) -> std::string {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    // nlohmann::json keeps signed and unsigned integers as separate types; both end up here.
    default:
      return "integer `" + v.dump() + "`";
  }
}

auto invalid_type(const json& v, std::string_view expected) -> std::string {
  return "invalid type: " + type_name(v) + ", expected " + std::string(expected);
}

// An optional string member; null counts as absent.
auto optional_string(const json& obj, const char* key) -> std::expected<std::optional<std::string>, std::string> {
  const auto it = obj.find(key);
  // The outer expected carries a type error and the inner optional carries absence, so a caller
  // tests twice: `!url` is a fault, `!*url` a member that is not there.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// Parses without a base URL, so a relative reference such as "/a" is an error. The result is the
// parser's serialised form, which can differ in spelling from the input.
auto absolute_url(const std::string& text) -> std::expected<std::string, std::string> {
  auto parsed = url::url::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::string(parsed->href());
}

// Reads exactly n digits starting at `at`. The length test comes first, so callers may ask for a
// position past the end and simply get false. Each character is tested before the conversion
// because from_chars alone would accept a minus sign or stop early; on failure `out` is left as it
// was.
auto digits(std::string_view s, std::size_t at, std::size_t n, int& out) -> bool {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + at, s.data() + at + n, out);
  return true;
}

auto is_leap(int y) -> bool {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// An empty identifier does not count as numeric.
auto is_digits(std::string_view s) -> bool {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

auto build_platform() -> const platform_values& {
  // Initialised once, on the first call, even when threads race for it; callers can hold on to the
  // reference.
  static const platform_values values{DORVAN_UPDATER_OS, DORVAN_UPDATER_ARCH, DORVAN_UPDATER_BUNDLE_KIND};
  return values;
}

// Walks the text by fixed positions up to the seconds, then by a moving index through the optional
// fraction and the required offset. Shape is checked before ranges, so "2024-13-xx" reports an
// invalid date, not a month out of range.
auto parse_rfc3339(std::string_view s) -> std::expected<rfc3339_time, std::string> {
  rfc3339_time t{};
  const auto bad = [](const char* why) { return std::unexpected(std::string(why)); };
  // The size test has to precede the direct indexing: 19 characters cover "YYYY-MM-DDTHH:MM:SS",
  // which makes every fixed position up to s[18] readable here and in the checks below.
  if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day))
    return bad("invalid date");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad("expected `T` between date and time");
  if (!digits(s, 11, 2, t.hour) || s[13] != ':' || !digits(s, 14, 2, t.minute) || s[16] != ':' ||
      !digits(s, 17, 2, t.second))
    return bad("invalid time");
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12) return bad("the month is out of range");
  // The month must have passed its range check before it indexes the table. February 2024 gives 28
  // + 1 = 29, so the 30th is refused.
  const int max_day = k_days[t.month - 1] + (t.month == 2 && is_leap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > max_day) return bad("the day is out of range");
  if (t.hour > 23) return bad("the hour is out of range");
  if (t.minute > 59) return bad("the minute is out of range");
  if (t.second > 60) return bad("the second is out of range");
  if (t.second == 60) t.second = 59;  // a leap second reads as the second before it
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const auto start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A point needs one to nine digits after it.
    if (at == start || at - start > 9) return bad("invalid fraction of a second");
    // Kept as text, so trailing zeros survive: ".50" is written back as ".50".
    t.fraction = std::string(s.substr(start, at - start));
  }
  if (at >= s.size()) return bad("a time zone offset is required");
  if (s[at] == 'Z' || s[at] == 'z') {
    t.offset_minutes = 0;
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    // The digits call proves that at + 1 and at + 2 exist, and the size test covers at + 3 before
    // it is read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om))
      return bad("invalid time zone offset");
    if (oh > 23 || om > 59) return bad("the time zone offset is out of range");
    // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    // "-00:00" becomes plain 0, so its sign is lost.
    t.offset_minutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    // Sign, two digits, colon and two digits.
    at += 6;
  } else {
    return bad("invalid time zone offset");
  }
  if (at != s.size()) return bad("trailing input");
  return t;
}

auto format_rfc3339(const rfc3339_time& t) -> std::string {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string out = buf;
  if (!t.fraction.empty()) out += "." + t.fraction;
  // A zero offset is written as "Z", however it was spelled in the input.
  if (t.offset_minutes == 0) return out + "Z";
  // Split the absolute value, because / and % on a negative number would put a minus sign into
  // both parts: -330 becomes '-', 5 and 30.
  const int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  return out + buf;
}

// Reads the version, notes and date first, then one of two forms: a `platforms` map or a single
// top-level url and signature. A successful result fills `platforms` or `flat`, never both, and
// resolve_asset relies on that to tell them apart.
auto parse_manifest(const json& value) -> std::expected<release_manifest, std::string> {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  release_manifest m;
  m.raw = value;

  auto version_it = value.find("version");
  // `name` stands in only when `version` is absent. A `version` that is null or a number is a type
  // error and does not fall back.
  if (version_it == value.end()) version_it = value.find("name");
  if (version_it == value.end()) return std::unexpected(std::string("missing field `version`"));
  if (!version_it->is_string()) return std::unexpected(invalid_type(*version_it, "a string"));
  // A view into the string inside `value`, which outlives it, so stripping the prefix copies
  // nothing. The loop removes repeated letters too: "vv6.2.0" becomes "6.2.0".
  std::string_view text = version_it->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = semver::parse(text);
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);

  auto notes = optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto date = optional_string(value, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date) {
    auto parsed = parse_rfc3339(**date);
    if (!parsed) return std::unexpected("invalid value for `pub_date`: " + parsed.error());
    // Stored in rewritten form, with the offset kept and not converted to UTC.
    m.pub_date = format_rfc3339(*parsed);
  }

  const auto platforms = value.find("platforms");
  // A null `platforms` counts as absent and leads to the flat form. Any object, even an empty one,
  // settles the choice, and the top-level `url` and `signature` are then not looked at.
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(invalid_type(*platforms, "a map"));
    for (const auto& [key, entry] : platforms->items()) {
      // Every entry is checked, not just the one for this platform, so a single malformed entry
      // rejects the whole manifest.
      if (!entry.is_object()) return std::unexpected(invalid_type(entry, "struct ReleaseManifestPlatform"));
      const auto url = entry.find("url");
      const auto sig = entry.find("signature");
      if (url == entry.end()) return std::unexpected(std::string("missing field `url`"));
      if (!url->is_string()) return std::unexpected(invalid_type(*url, "a string"));
      if (sig == entry.end()) return std::unexpected(std::string("missing field `signature`"));
      if (!sig->is_string()) return std::unexpected(invalid_type(*sig, "a string"));
      auto absolute = absolute_url(url->get<std::string>());
      if (!absolute) return std::unexpected(absolute.error());
      m.platforms[key] = {std::move(*absolute), sig->get<std::string>()};
    }
    return m;
  }
  auto url = optional_string(value, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
  auto sig = optional_string(value, "signature");
  if (!sig) return std::unexpected(sig.error());
  if (!*sig) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
  auto absolute = absolute_url(**url);
  if (!absolute) return std::unexpected(absolute.error());
  m.flat = release_asset{std::move(*absolute), std::move(**sig)};
  return m;
}

auto compare_build(std::string_view a, std::string_view b) -> std::strong_ordering {
  // Operands are swapped on purpose: with a empty and b "0" this is false <=> true, which is less,
  // so missing metadata sorts first. Two empty strings are equal.
  if (a.empty() || b.empty()) return b.empty() <=> a.empty();
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const auto x = a.substr(0, da), y = b.substr(0, db);
    const bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Compares numbers of any length without converting them, so nothing can overflow. With
      // leading zeros gone, the longer text is the larger number ("2" before "10"), and equal
      // lengths compare as text. For "0" or "00" the search finds nothing, and min turns npos into
      // the size, leaving an empty view.
      auto tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      auto ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      c = tx.size() <=> ty.size();
      if (c == 0) c = tx <=> ty;
      // Equal values are told apart by their leading zeros, "1" before "01", so only identical
      // identifiers tie.
      if (c == 0) c = x.size() <=> y.size();
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
    // One side has run out with everything equal so far; the side with identifiers left is
    // greater, as in "1" before "1.0". If both have ended, false <=> false gives equal.
    if (da == std::string_view::npos || db == std::string_view::npos)
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

auto is_update(const semver& current, const semver& release, bool allow_downgrades) -> bool {
  const auto precedence = release <=> current;
  const auto build = compare_build(release.build, current.build);
  // Any difference counts, in either direction, including one in build metadata alone: from
  // 6.1.4+10 to 6.1.4+2 is accepted here and refused below.
  if (allow_downgrades) return precedence != 0 || build != 0;
  return precedence > 0 || (precedence == 0 && build > 0);
}

auto fill_endpoint(std::string_view templ, std::string_view current_version, std::string_view target,
                   const platform_values& platform) -> std::string {
  std::string version;
  for (const char c : current_version) {
    // Plain char may be signed, and bytes from 0x80 up would then compare below 0x20. As unsigned
    // they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '+' || u < 0x20 || u == 0x7F) {
      // Room for '%', two hex digits and the terminating null: '+' becomes "%2B".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", u);
      version += buf;
    } else {
      version += c;
    }
  }
  std::string out(templ);
  const auto replace_all = [&out](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains its own placeholder
    // cannot loop for ever.
    for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
      out.replace(at, from.size(), to);
  };
  // "%7B" and "%7D" are the percent-encoded braces, the form a template has once a URL parser has
  // encoded them. The match is exact, so lower-case hex is not recognised.
  replace_all("%7B%7Bcurrent_version%7D%7D", version);
  replace_all("%7B%7Btarget%7D%7D", target);
  replace_all("%7B%7Barch%7D%7D", platform.arch);
  replace_all("%7B%7Bbundle_type%7D%7D", platform.bundle_kind);
  replace_all("{{current_version}}", version);
  replace_all("{{target}}", target);
  replace_all("{{arch}}", platform.arch);
  replace_all("{{bundle_type}}", platform.bundle_kind);
  return out;
}

auto resolve_asset(const release_manifest& manifest, const std::optional<std::string>& target,
                   const platform_values& platform) -> std::expected<release_asset, std::string> {
  // The flat form names no platform, so it answers any request, even one with an explicit target.
  if (manifest.flat) return *manifest.flat;
  if (target) {
    const auto it = manifest.platforms.find(*target);
    if (it == manifest.platforms.end())
      return std::unexpected("the platform `" + *target + "` was not found in the response `platforms` object");
    return it->second;
  }
  // Most specific first: the key with the bundle kind wins when the manifest has both.
  const std::string keys[] = {platform.os + "-" + platform.arch + "-" + platform.bundle_kind,
                              platform.os + "-" + platform.arch};
  for (const auto& key : keys) {
    const auto it = manifest.platforms.find(key);
    if (it != manifest.platforms.end()) return it->second;
  }
  return std::unexpected("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                         "\"]` were found in the response `platforms` object");
}

auto bundle_path_for(const std::filesystem::path& executable) -> std::expected<std::filesystem::path, std::string> {
  const auto fail = [] { return std::unexpected(std::string("Failed to determine updater package extract path.")); };
  if (executable.empty() || !executable.has_parent_path()) return fail();
  const auto dir = executable.parent_path();
  // Both folder names must match. "/opt/MacOS/tool" has no "Contents" above it and yields
  // "/opt/MacOS".
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    const auto app = dir.parent_path().parent_path();
    // Reached by a relative path such as "Contents/MacOS/tool", which has nothing above
    // "Contents".
    if (app.empty()) return fail();
    return app;
  }
  return dir;
}

auto status_text(int status) -> std::string {
  // The reason phrases of the IANA HTTP status code registry.
  static const std::map<int, const char*> k_reasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };

  // A code without an entry, such as 306, gives its number alone.
  const auto it = k_reasons.find(status);
  return it == k_reasons.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

}  // namespace dorvan::services::updater
