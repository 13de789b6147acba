#pragma once
// Fast matching for the URL patterns that the permission tables hold: a
// pattern whose every component is either the full wildcard "*" or fixed text
// (a bare origin after its completions is one) is matched by comparing the
// URL's components as strings, instead of running one regular expression per
// component. Internal to dorvan_acl; the authority falls back to the full
// matcher for any other pattern.

#include <array>
#include <optional>
#include <string>

#include "url/url.h"
#include "url/url_pattern.h"

namespace dorvan::acl {

class literal_pattern {
 public:
  // nullopt when some component has groups, modifiers or escapes.
  static auto from(const url::url_pattern& pattern) -> std::optional<literal_pattern>;

  // Same answer as url::url_pattern::test for the pattern it came from.
  // Thread-safe; does not allocate.
  bool test(const url::url& input) const;

 private:
  // protocol, username, password, hostname, port, pathname, search, hash;
  // nullopt matches anything.
  std::array<std::optional<std::string>, 8> m_components;
};

}  // namespace dorvan::acl
