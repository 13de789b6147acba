#include "url/glob.h"

namespace dorvan::url {
namespace {

// Decodes UTF-8; invalid bytes stand for themselves as code points 0x80..0xFF
// so that no input is rejected.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = c & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

auto glob::compile(std::string_view pattern) -> std::expected<glob, std::string> {
  glob g;
  g.m_pattern = pattern;
  auto p = decode(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    token t{};
    if (p[i] == '*') {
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
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = p[j];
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
  auto s = decode(label);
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
