// Glob patterns for window and webview labels. `*` matches any run of
// characters, `?` one character, `[abc]`, `[a-z]` and `[!a-z]` (or `[^a-z]`) one
// character of (or not of) a class; every other character matches itself, so
// `main` matches the label `main` only. Matching is by Unicode code point and
// takes O(pattern x label) time at worst, without recursion.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::url {

class glob {
 public:
  // Fails with "Invalid glob pattern: unclosed character class" or
  // "Invalid glob pattern: invalid range".
  static auto compile(std::string_view pattern) -> std::expected<glob, std::string>;

  bool matches(std::string_view label) const;
  const std::string& pattern() const { return m_pattern; }

 private:
  struct range {
    char32_t lo, hi;
  };
  struct token {
    enum class kind : unsigned char { literal, any_one, any_run, cls } type;
    char32_t ch = 0;
    bool negated = false;
    std::vector<range> ranges;
  };
  bool token_matches(const token& t, char32_t c) const;

  std::string m_pattern;
  std::vector<token> m_tokens;
};

}  // namespace dorvan::url
