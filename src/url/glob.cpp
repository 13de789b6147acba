/*
 * Compiles a glob into a flat list of tokens and runs that list against a label. compile decodes
 * the pattern to code points and turns them into tokens, a whole bracketed class becoming one;
 * matches decodes the label and walks both with two indices, asking token_matches about single
 * characters and handling stars itself. Both must decode under the same policy, or an invalid byte
 * could fail to match itself.
 */
#include "url/glob.h"

#include "url/utf8.h"

namespace dorvan::url {
namespace {}  // namespace

auto glob::compile(std::string_view pattern) -> std::expected<glob, std::string> {
  glob g;
  g.m_pattern = pattern;
  auto p = decode_utf8(pattern, invalid_utf8::keep_byte);
  for (std::size_t i = 0; i < p.size(); ++i) {
    token t{};
    if (p[i] == '*') {
      // Adjacent stars collapse, so "a**b" yields three tokens.
      if (!g.m_tokens.empty() && g.m_tokens.back().type == token::kind::any_run) continue;
      t.type = token::kind::any_run;
    } else if (p[i] == '?') {
      t.type = token::kind::any_one;
    } else if (p[i] == '[') {
      t.type = token::kind::cls;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < p.size()) {
        // A "]" straight after the opening is a member: "[]]" matches "]", while "[]" and "[!]"
        // are unclosed.
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = p[j];
        // A dash just before the closing bracket stays literal, so "[a-]" holds "a" and "-".
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          char32_t hi = p[j + 2];
          if (hi < lo) return std::unexpected("Invalid glob pattern: invalid range");
          t.ranges.push_back({lo, hi});
          j += 3;
        } else {
          t.ranges.push_back({lo, lo});
          ++j;
        }
      }
      if (!closed) return std::unexpected("Invalid glob pattern: unclosed character class");
      // Leaves i on the "]"; the loop's increment steps past it.
      i = j;
    } else {
      t.type = token::kind::literal;
      t.ch = p[i];
    }
    g.m_tokens.push_back(std::move(t));
  }
  return g;
}

bool glob::token_matches(const token& t, char32_t c) const {
  switch (t.type) {
    case token::kind::literal:
      return t.ch == c;
    case token::kind::any_one:
      return true;
    case token::kind::any_run:
      return false;
    case token::kind::cls: {
      bool in = false;
      for (const auto& r : t.ranges)
        if (c >= r.lo && c <= r.hi) in = true;
      return in != t.negated;
    }
  }
  return false;
}

bool glob::matches(std::string_view label) const {
  // Greedy star matching that backs up only to the most recent star: each
  // star resumes one character further, so the work is bounded by
  // pattern length x label length.
  auto s = decode_utf8(label, invalid_utf8::keep_byte);
  std::size_t ti = 0, si = 0;
  std::size_t star_t = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < m_tokens.size() && m_tokens[ti].type == token::kind::any_run) {
      star_t = ti++;
      star_s = si;
    } else if (ti < m_tokens.size() && token_matches(m_tokens[ti], s[si])) {
      ++ti;
      ++si;
    } else if (star_t != std::u32string::npos) {
      // For "a*b" on "axb", "b" fails at "x", so the star takes "x" and "b" is tried again at
      // index 2.
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < m_tokens.size() && m_tokens[ti].type == token::kind::any_run) ++ti;
  return ti == m_tokens.size();
}

}  // namespace dorvan::url
