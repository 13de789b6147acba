// A small regular-expression engine for the regular-expression groups of URL
// patterns: the script-language syntax in its Unicode mode (alternation,
// groups, named groups, greedy and lazy quantifiers including counted ones,
// classes, `.`, `^`, `$`, `\b`, the usual escapes).
//
// Patterns compile to a Thompson NFA that is run as a Pike VM, so matching
// takes O(program size x input length) time whatever the pattern, with no
// recursion. Features that need backtracking -- backreferences and
// lookaround -- and Unicode property escapes are refused at compile time with
// a message saying so. Capture groups follow leftmost-first (backtracking)
// priority, as script engines report them.
//
// Thread safety: a compiled regex is immutable; match/exec may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::url {

class regex {
 public:
  struct options {
    bool ignore_case = false;
  };
  // Failure messages start with "Invalid regular expression: ".
  static auto compile(std::string_view pattern, options opts) -> std::expected<regex, std::string>;
  static auto compile(std::string_view pattern) -> std::expected<regex, std::string> {
    return compile(pattern, options{});
  }

  // Searches `input` (UTF-8) for the leftmost match. The result holds group 0
  // (the whole match) and then every capture group; nullopt for a group that
  // took no part in the match.
  auto exec(std::string_view input) const -> std::optional<std::vector<std::optional<std::string>>>;
  bool test(std::string_view input) const { return exec(input).has_value(); }

  std::size_t capture_count() const { return m_groups; }
  // Names of capture groups by index (1-based groups at [i-1]); empty for
  // unnamed groups.
  const std::vector<std::string>& group_names() const { return m_names; }

  struct range {
    char32_t lo, hi;
  };
  struct inst {
    enum class op : std::uint8_t { ch, cls, any, match, jmp, split, save, progress, bol, eol, word_b, not_word_b } code;
    std::uint32_t x = 0;  // char, class index, jump target, save slot
    std::uint32_t y = 0;  // second split target; class negation
  };

 private:
  std::vector<inst> m_prog;
  std::vector<std::vector<range>> m_classes;
  std::vector<std::string> m_names;
  std::size_t m_groups = 0;
  std::size_t m_slots = 0;  // capture slots plus loop-progress slots
  bool m_ignore_case = false;
};

}  // namespace dorvan::url
