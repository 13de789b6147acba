// URL patterns as the web platform defines them: the constructor-string
// parser, the pattern syntax of each component (fixed text, `:name` groups,
// `*` wildcards, `{...}` groups with `?`, `*` and `+` modifiers, and
// regular-expression groups), and matching of URLs against a compiled
// pattern.
//
// Regular-expression groups run on dorvan::url::regex (a Pike VM), so a match
// takes time linear in the input for a given pattern. Patterns that need
// backreferences or lookaround are refused when compiled.
//
// Thread safety: a compiled url_pattern is immutable and may be matched from
// several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/regex.h"
#include "url/url.h"

namespace dorvan::url {

struct url_pattern_init {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash, base_url;
};

// Splits a constructor string ("https://*.example.com/:path*?q#h") into its
// components, as the pattern would see them. Fails with
// "Invalid pattern: ..." for strings that do not tokenize.
auto parse_constructor_string(std::string_view input) -> std::expected<url_pattern_init, std::string>;

struct url_pattern_options {
  bool ignore_case = false;
};

// One component's part of a match: the input and the named (or numbered)
// groups; a group that did not take part is nullopt.
struct url_pattern_component_result {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct url_pattern_result {
  url_pattern_component_result protocol, username, password, hostname, port, pathname, search, hash;
};

class url_pattern {
 public:
  // Compiles a pattern from its components; missing components match
  // anything. Fails with "Invalid pattern: ..." or with the message of the
  // base URL or a regular expression that does not parse.
  static auto create(const url_pattern_init& init, url_pattern_options options = {})
      -> std::expected<url_pattern, std::string>;
  // Compiles a constructor string, relative to `base_url` when given; a
  // string without a protocol needs a base URL.
  static auto parse(std::string_view constructor_string, std::optional<std::string_view> base_url = {},
                    url_pattern_options options = {}) -> std::expected<url_pattern, std::string>;

  bool test(const url& input) const;
  // Parses `input` (relative to `base_url` when given) first; a string that
  // does not parse as a URL does not match.
  bool test(std::string_view input, std::optional<std::string_view> base_url = {}) const;

  auto exec(const url& input) const -> std::optional<url_pattern_result>;
  auto exec(std::string_view input, std::optional<std::string_view> base_url = {}) const
      -> std::optional<url_pattern_result>;
  // Matches the components of `input` (canonicalised as URL components);
  // missing ones are the empty string.
  auto exec(const url_pattern_init& input) const -> std::optional<url_pattern_result>;

  // The compiled component pattern strings, normalised.
  const std::string& protocol() const { return m_components[0].pattern; }
  const std::string& username() const { return m_components[1].pattern; }
  const std::string& password() const { return m_components[2].pattern; }
  const std::string& hostname() const { return m_components[3].pattern; }
  const std::string& port() const { return m_components[4].pattern; }
  const std::string& pathname() const { return m_components[5].pattern; }
  const std::string& search() const { return m_components[6].pattern; }
  const std::string& hash() const { return m_components[7].pattern; }
  bool has_regexp_groups() const;

  struct component {
    std::string pattern;
    regex matcher;
    std::vector<std::string> group_names;
    bool has_regexp_groups = false;
  };

 private:
  url_pattern() = default;
  auto match(const std::array<std::string, 8>& values) const -> std::optional<url_pattern_result>;

  std::vector<component> m_components;  // protocol .. hash
};

// A remote-access pattern from the permission tables: before compiling, an
// empty or missing search becomes "*", an empty or missing hash becomes "*",
// and a missing, empty or "/" pathname becomes "*"; so a bare origin
// "https://host" matches every path, query and fragment of exactly that
// scheme, host and port.
auto parse_remote_access_pattern(std::string_view text) -> std::expected<url_pattern, std::string>;

}  // namespace dorvan::url
