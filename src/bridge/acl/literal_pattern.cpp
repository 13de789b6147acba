/*
 * Reduces a parsed URL pattern to eight optional strings, then answers matches by plain comparison
 * of a URL's components with them. The index is the only link between the two steps, so both
 * component arrays have to list the same parts in the same order.
 */
#include "bridge/acl/literal_pattern.h"

namespace dorvan::acl {

auto literal_pattern::from(const url::url_pattern& pattern) -> std::optional<literal_pattern> {
  const std::string* components[] = {&pattern.protocol(), &pattern.username(), &pattern.password(), &pattern.hostname(),
                                     &pattern.port(),     &pattern.pathname(), &pattern.search(),   &pattern.hash()};
  literal_pattern out;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::string& text = *components[i];
    if (text == "*") continue;
    // Every character that means something in pattern syntax is one of these
    // (a literal one is escaped with a backslash).
    if (text.find_first_of("+*?:{}()\\") != std::string::npos) return std::nullopt;
    out.m_components[i] = text;
  }
  return out;
}

bool literal_pattern::test(const url::url& input) const {
  // Drops one leading delimiter, so "?x=1" compares as "x=1".
  auto strip = [](std::string_view s, char lead) { return s.empty() || s[0] != lead ? s : s.substr(1); };
  const std::string_view values[] = {
      input.scheme(), input.username(), input.password(),           input.hostname(),
      input.port(),   input.pathname(), strip(input.search(), '?'), strip(input.hash(), '#')};
  for (std::size_t i = 0; i < 8; ++i) {
    if (m_components[i] && *m_components[i] != values[i]) return false;
  }
  return true;
}

}  // namespace dorvan::acl
