/*
 * Compiles a regular expression to a small instruction program and runs it over text without
 * backtracking. parser turns the decoded pattern into a tree of nodes, compiler flattens the tree
 * into instructions and character classes held by the regex, and exec advances a list of threads
 * through the program one code point at a time. Order in that list stands for preference:
 * alternatives and greedy or lazy loops are expressed by which branch of a split comes first.
 * Capture positions and loop-progress positions share one slot array, whose size is known only
 * once the program has been emitted.
 */
#include "url/regex.h"

#include "url/utf8.h"

#include <algorithm>
#include <memory>

namespace dorvan::url {
namespace {

constexpr std::size_t k_max_depth = 128;
// exec follows an instruction at most once per position, so program length bounds the instructions
// followed per input character.
constexpr std::size_t k_max_program = 20000;
// Applies to each written count, because the body is copied for every counted iteration: "a{1000}"
// alone takes 1000 instructions.
constexpr std::uint32_t k_max_count = 1000;

using range = regex::range;
using inst = regex::inst;
using op = regex::inst::op;

const std::vector<range> k_digit = {{'0', '9'}};
const std::vector<range> k_word = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<range> k_space = {{0x09, 0x0d},     {0x20, 0x20},     {0xa0, 0xa0},     {0x1680, 0x1680},
                                    {0x2000, 0x200a}, {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f},
                                    {0x3000, 0x3000}, {0xfeff, 0xfeff}};

// Sweeps the ranges in order of their start, with next as the lowest code point not yet covered,
// and emits the gaps. Overlapping or unsorted input is fine, and the result is sorted and
// disjoint. For "0" to "9" it gives 0 to 0x2f and 0x3a to 0x10ffff; for an empty set, the whole
// code space.
std::vector<range> complement(std::vector<range> r) {
  std::sort(r.begin(), r.end(), [](range a, range b) { return a.lo < b.lo; });
  std::vector<range> out;
  char32_t next = 0;
  for (auto x : r) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    if (x.hi + 1 > next) next = x.hi + 1;
  }
  if (next <= 0x10ffff) out.push_back({next, 0x10ffff});
  return out;
}

// Must accept the same characters as k_word, or "\b" and "\w" would disagree about what a word is.
bool is_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char32_t fold(char32_t c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// One node of the syntax tree; which fields count depends on k. A parent owns its kids: group and
// repeat have exactly one, concat may have none (an empty alternative), and alt has two or more,
// since disjunction unwraps a single one.
struct node {
  enum class kind : std::uint8_t { empty, ch, cls, any, bol, eol, word_b, not_word_b, group, concat, alt, repeat } k;
  char32_t c = 0;
  std::vector<range> ranges;
  bool negated = false;
  // Stays -1 for a "(?:...)" group, otherwise the group's number, counted from 1.
  int capture = -1;
  std::uint32_t min = 0, max = 0;  // max == UINT32_MAX: unbounded
  bool greedy = true;
  std::vector<std::unique_ptr<node>> kids;
};
using node_ptr = std::unique_ptr<node>;

node_ptr make(node::kind k) {
  auto n = std::make_unique<node>();
  n->k = k;
  return n;
}

// Recursive descent over code points: disjunction calls alternative, which calls term, which goes
// back to disjunction for a group. All of them share the cursor m_i and pass a failure straight
// up, so a parser serves for one run. names() moves its list out and can be read once.
class parser {
 public:
  explicit parser(std::u32string p) : m_p(std::move(p)) {}

  std::expected<node_ptr, std::string> run() {
    auto n = disjunction(0);
    if (!n) return n;
    // disjunction stops only at the end or at a ")" that no group consumed, so leftover input
    // means a stray bracket.
    if (m_i != m_p.size()) return fail("Unmatched ')'");
    return n;
  }
  std::size_t groups() const { return m_groups; }
  std::vector<std::string> names() { return std::move(m_names); }

 private:
  std::unexpected<std::string> fail(std::string_view what) {
    return std::unexpected("Invalid regular expression: " + std::string(what));
  }
  bool at_end() const { return m_i >= m_p.size(); }
  // Gives 0 past the end, which a NUL in the pattern also gives; at_end() tells the two apart.
  char32_t peek(std::size_t ahead = 0) const { return m_i + ahead < m_p.size() ? m_p[m_i + ahead] : 0; }

  std::expected<node_ptr, std::string> disjunction(std::size_t depth) {
    if (depth > k_max_depth) return fail("Nesting too deep");
    auto alt = make(node::kind::alt);
    while (true) {
      auto a = alternative(depth);
      if (!a) return a;
      alt->kids.push_back(std::move(*a));
      if (!at_end() && peek() == '|') {
        ++m_i;
        continue;
      }
      break;
    }
    if (alt->kids.size() == 1) return std::move(alt->kids[0]);
    return alt;
  }

  std::expected<node_ptr, std::string> alternative(std::size_t depth) {
    auto seq = make(node::kind::concat);
    while (!at_end() && peek() != '|' && peek() != ')') {
      auto t = term(depth);
      if (!t) return t;
      seq->kids.push_back(std::move(*t));
    }
    return seq;
  }

  // Parses one atom or assertion and the quantifier after it, if there is one. Assertions consume
  // no input, so they are flagged and a quantifier on them is refused.
  std::expected<node_ptr, std::string> term(std::size_t depth) {
    char32_t c = peek();
    node_ptr atom;
    bool assertion = false;
    if (c == '^') {
      ++m_i;
      atom = make(node::kind::bol);
      assertion = true;
    } else if (c == '$') {
      ++m_i;
      atom = make(node::kind::eol);
      assertion = true;
    } else if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      atom = make(peek(1) == 'b' ? node::kind::word_b : node::kind::not_word_b);
      m_i += 2;
      assertion = true;
    } else if (c == '(') {
      ++m_i;
      int capture = -1;
      if (peek() == '?') {
        char32_t d = peek(1);
        if (d == ':') {
          m_i += 2;
        } else if (d == '=' || d == '!' || (d == '<' && (peek(2) == '=' || peek(2) == '!'))) {
          // "(?<=" and "(?<!" begin like a named group, so they are ruled out before a name is
          // read.
          return fail("Lookaround assertions are not supported");
        } else if (d == '<') {
          m_i += 2;
          std::string name;
          while (!at_end() && peek() != '>') {
            char32_t n = peek();
            bool ok = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '_' || n == '$' ||
                      (!name.empty() && n >= '0' && n <= '9') || n >= 0x80;
            if (!ok) return fail("Invalid capture group name");
            append_utf8(name, n);
            ++m_i;
          }
          if (at_end() || name.empty()) return fail("Invalid capture group name");
          ++m_i;
          if (std::find(m_names.begin(), m_names.end(), name) != m_names.end())
            return fail("Duplicate capture group name");
          // The number is taken before the body is parsed, so groups count by opening bracket: in
          // "((a)b)" the outer is 1 and the inner 2.
          capture = static_cast<int>(++m_groups);
          m_names.push_back(name);
        } else {
          return fail("Invalid group");
        }
      } else {
        capture = static_cast<int>(++m_groups);
        // An unnamed group still adds an entry, which keeps m_names[g - 1] the name of group g.
        m_names.emplace_back();
      }
      auto inner = disjunction(depth + 1);
      if (!inner) return inner;
      if (peek() != ')' || at_end()) return fail("Unterminated group");
      ++m_i;
      atom = make(node::kind::group);
      atom->capture = capture;
      atom->kids.push_back(std::move(*inner));
    } else if (c == '.') {
      ++m_i;
      atom = make(node::kind::any);
    } else if (c == '[') {
      auto r = char_class();
      if (!r) return r;
      atom = std::move(*r);
    } else if (c == '\\') {
      ++m_i;
      auto r = atom_escape();
      if (!r) return r;
      atom = std::move(*r);
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      // A second quantifier ends up here too: in "a**" the first star is consumed with "a" and the
      // next one starts a new term.
      return fail("Nothing to repeat");
    } else if (c == ')' || c == ']' || c == '}') {
      return fail("Lone quantifier brackets");
    } else {
      ++m_i;
      atom = make(node::kind::ch);
      atom->c = c;
    }
    // Quantifier.
    if (at_end()) return atom;
    c = peek();
    std::uint32_t lo = 0, hi = 0;
    if (c == '*') {
      lo = 0;
      hi = UINT32_MAX;
      ++m_i;
    } else if (c == '+') {
      lo = 1;
      hi = UINT32_MAX;
      ++m_i;
    } else if (c == '?') {
      lo = 0;
      hi = 1;
      ++m_i;
    } else if (c == '{') {
      ++m_i;
      auto number = [&](std::uint32_t& v) {
        std::size_t start = m_i;
        std::uint64_t acc = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
          // Saturates at UINT32_MAX - 1, so a long run of digits neither wraps nor turns into
          // UINT32_MAX, the marker for no upper bound.
          acc = std::min<std::uint64_t>(acc * 10 + (peek() - '0'), UINT32_MAX - 1);
          ++m_i;
        }
        v = static_cast<std::uint32_t>(acc);
        return m_i > start;
      };
      if (!number(lo)) return fail("Incomplete quantifier");
      hi = lo;
      if (peek() == ',') {
        ++m_i;
        if (peek() == '}')
          hi = UINT32_MAX;
        else if (!number(hi))
          return fail("Incomplete quantifier");
      }
      if (peek() != '}' || at_end()) return fail("Incomplete quantifier");
      ++m_i;
      if (hi < lo) return fail("numbers out of order in {} quantifier");
      if (lo > k_max_count || (hi != UINT32_MAX && hi > k_max_count)) return fail("Quantifier too large");
    } else {
      return atom;
    }
    if (assertion) return fail("Nothing to repeat");
    auto rep = make(node::kind::repeat);
    rep->min = lo;
    rep->max = hi;
    if (!at_end() && peek() == '?') {
      rep->greedy = false;
      ++m_i;
    }
    rep->kids.push_back(std::move(atom));
    return rep;
  }

  // After a backslash, outside classes.
  std::expected<node_ptr, std::string> atom_escape() {
    if (at_end()) return fail("\\ at end of pattern");
    char32_t c = peek();
    // exec merges threads that reach the same instruction whatever they have captured, so it has
    // no means to match a backreference.
    if (c >= '1' && c <= '9') return fail("Backreferences are not supported");
    if (c == 'k') return fail("Backreferences are not supported");
    if (c == 'p' || c == 'P') return fail("Unicode property escapes are not supported");
    if (c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S') {
      ++m_i;
      auto n = make(node::kind::cls);
      n->ranges = class_escape(c);
      return n;
    }
    auto ch = character_escape();
    if (!ch) return std::unexpected(ch.error());
    auto n = make(node::kind::ch);
    n->c = *ch;
    return n;
  }

  static std::vector<range> class_escape(char32_t c) {
    switch (c) {
      case 'd':
        return k_digit;
      case 'D':
        return complement(k_digit);
      case 'w':
        return k_word;
      case 'W':
        return complement(k_word);
      case 's':
        return k_space;
      default:
        return complement(k_space);
    }
  }

  // Returns -1 for a non-digit, including the 0 that peek gives past the end, so digit loops stop
  // there.
  static int hexval(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
  }

  // A CharacterEscape (Unicode mode); m_i at the character after '\'.
  std::expected<char32_t, std::string> character_escape() {
    char32_t c = peek();
    ++m_i;
    switch (c) {
      case 't':
        return U'\t';
      case 'n':
        return U'\n';
      case 'v':
        return U'\v';
      case 'f':
        return U'\f';
      case 'r':
        return U'\r';
      case '0':
        if (peek() >= '0' && peek() <= '9' && !at_end()) return fail("Invalid decimal escape");
        return U'\0';
      case 'c': {
        char32_t l = peek();
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) {
          ++m_i;
          // Keeps the low five bits: "J" is 74 and "j" is 106, and both give 10, a line feed.
          return l % 32;
        }
        return fail("Invalid unicode escape");
      }
      case 'x': {
        int a = hexval(peek()), b = hexval(peek(1));
        if (m_i + 1 >= m_p.size() || a < 0 || b < 0) return fail("Invalid escape");
        m_i += 2;
        return static_cast<char32_t>(a * 16 + b);
      }
      case 'u': {
        if (peek() == '{') {
          ++m_i;
          std::uint32_t v = 0;
          std::size_t digits = 0;
          while (!at_end() && hexval(peek()) >= 0) {
            v = v * 16 + hexval(peek());
            // Testing after each digit keeps v far below overflow, however many digits follow.
            if (v > 0x10ffff) return fail("Invalid Unicode escape");
            ++m_i;
            ++digits;
          }
          if (digits == 0 || peek() != '}' || at_end()) return fail("Invalid Unicode escape");
          ++m_i;
          return v;
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
          int h = m_i + k < m_p.size() ? hexval(m_p[m_i + k]) : -1;
          if (h < 0) return fail("Invalid Unicode escape");
          v = v * 16 + h;
        }
        m_i += 4;
        // Surrogate pair written as two escapes.
        if (v >= 0xd800 && v <= 0xdbff && peek() == '\\' && peek(1) == 'u') {
          std::uint32_t lo = 0;
          // The second escape takes six characters, from the backslash at m_i to its last digit at
          // m_i + 5, which must exist.
          bool ok = m_i + 5 < m_p.size() + 0;
          for (int k = 0; ok && k < 4; ++k) {
            int h = hexval(m_p[m_i + 2 + k]);
            if (h < 0)
              ok = false;
            else
              lo = lo * 16 + h;
          }
          if (ok && lo >= 0xdc00 && lo <= 0xdfff) {
            m_i += 6;
            return 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
          }
        }
        return v;
      }
      case '^':
      case '$':
      case '\\':
      case '.':
      case '*':
      case '+':
      case '?':
      case '(':
      case ')':
      case '[':
      case ']':
      case '{':
      case '}':
      case '|':
      case '/':
        return c;
      default:
        return fail("Invalid escape");
    }
  }

  // Sorts, then merges ranges that overlap or touch: "a" to "c" and "d" to "f" become "a" to "f".
  // The sort is what allows each range to be compared only with the last one kept.
  static std::vector<range> normalize(std::vector<range> r) {
    std::sort(r.begin(), r.end(), [](range a, range b) { return a.lo < b.lo; });
    std::vector<range> out;
    for (auto x : r) {
      if (!out.empty() && x.lo <= out.back().hi + 1)
        out.back().hi = std::max(out.back().hi, x.hi);
      else
        out.push_back(x);
    }
    return out;
  }
  // By De Morgan, the intersection is what neither complement contains. For 0-9 and 5-9 the
  // complements together cover all but 5 to 9, and the last complement turns that back. Neither
  // input needs to be sorted.
  static std::vector<range> intersect(const std::vector<range>& a, const std::vector<range>& b) {
    std::vector<range> u = complement(a);
    auto cb = complement(b);
    u.insert(u.end(), cb.begin(), cb.end());
    return complement(normalize(u));
  }

  // One operand of a class set: a nested class, an escape or a character.
  // `single` is set when the operand is one character (so it may start a range).
  std::expected<std::vector<range>, std::string> class_operand(std::size_t depth, std::optional<char32_t>& single) {
    single.reset();
    if (at_end()) return fail("Unterminated character class");
    char32_t c = peek();
    if (c == '[') return nested_class(depth + 1);
    ++m_i;
    if (c == '\\') {
      if (at_end()) return fail("\\ at end of pattern");
      char32_t e = peek();
      if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
        ++m_i;
        return class_escape(e);
      }
      if (e == 'p' || e == 'P') return fail("Unicode property escapes are not supported");
      if (e == 'q') return fail("String literals in classes are not supported");
      if (e >= '1' && e <= '9') return fail("Invalid class escape");
      char32_t ch;
      // Inside a class "\b" is a backspace; outside, term takes it as a word boundary.
      if (e == 'b') {
        ++m_i;
        ch = U'\b';
      } else if (e == '-' || e == '&' || e == '!' || e == '#' || e == '%' || e == ',' || e == ':' || e == ';' ||
                 e == '<' || e == '=' || e == '>' || e == '@' || e == '`' || e == '~') {
        ++m_i;
        ch = e;
      } else {
        auto x = character_escape();
        if (!x) return std::unexpected(x.error());
        ch = *x;
      }
      single = ch;
      return std::vector<range>{{ch, ch}};
    }
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '/' || c == '|' || c == ']' || c == '-')
      return fail("Invalid set operation in character class");
    single = c;
    return std::vector<range>{{c, c}};
  }

  // At '['; parses up to and including the matching ']'.
  std::expected<std::vector<range>, std::string> nested_class(std::size_t depth) {
    if (depth > k_max_depth) return fail("Nesting too deep");
    ++m_i;
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++m_i;
    }
    std::vector<range> acc;
    // none lasts until the second operand, which settles the class as a union, a subtraction or an
    // intersection. "--" and "&&" cannot be mixed at one level; a nested class is needed for that.
    enum class mode { none, union_, subtract, intersect } md = mode::none;
    bool first = true;
    while (true) {
      if (at_end()) return fail("Unterminated character class");
      if (peek() == ']') {
        ++m_i;
        break;
      }
      if (!first && (md == mode::none || md == mode::subtract || md == mode::intersect)) {
        bool sub = peek() == '-' && peek(1) == '-';
        bool inter = peek() == '&' && peek(1) == '&';
        if (sub || inter) {
          mode want = sub ? mode::subtract : mode::intersect;
          if (md != mode::none && md != want) return fail("Invalid set operation in character class");
          md = want;
          m_i += 2;
          std::optional<char32_t> single;
          auto rhs = class_operand(depth, single);
          if (!rhs) return rhs;
          // Subtraction is intersection with the complement: "[\w--\d]" keeps the letters and the
          // underscore. acc is replaced at once, so chained operators apply from left to right.
          acc = sub ? intersect(acc, complement(normalize(*rhs))) : intersect(acc, normalize(*rhs));
          continue;
        }
        if (md != mode::none) return fail("Invalid set operation in character class");
      }
      std::optional<char32_t> single;
      auto lhs = class_operand(depth, single);
      if (!lhs) return lhs;
      // Only a single character can open a range, and a doubled dash is left for the subtraction
      // branch above. In "[a-z]" the first operand is "a", and "z" is then read into hi.
      if (single && peek() == '-' && peek(1) != '-' && m_i + 1 < m_p.size() && peek(1) != ']') {
        ++m_i;
        std::optional<char32_t> hi;
        auto rhs = class_operand(depth, hi);
        if (!rhs) return rhs;
        // A nested class or an escape such as "\d" leaves hi unset and cannot end a range.
        if (!hi) return fail("Invalid character class");
        if (*hi < *single) return fail("Range out of order in character class");
        acc.push_back({*single, *hi});
      } else {
        acc.insert(acc.end(), lhs->begin(), lhs->end());
      }
      if (!first && md == mode::none) md = mode::union_;
      first = false;
    }
    acc = normalize(acc);
    return negated ? complement(acc) : acc;
  }

  std::expected<node_ptr, std::string> char_class() {
    auto set = nested_class(0);
    if (!set) return std::unexpected(set.error());
    auto n = make(node::kind::cls);
    n->ranges = std::move(*set);
    return n;
  }

  std::u32string m_p;
  std::size_t m_i = 0;
  std::size_t m_groups = 0;
  std::vector<std::string> m_names;
};

// Tells whether a node can match without consuming input, which decides if a loop needs a progress
// check. The default covers assertions and the empty node; a concat with no kids counts as
// nullable because all_of is true for an empty list.
bool nullable(const node& n) {
  switch (n.k) {
    case node::kind::ch:
    case node::kind::cls:
    case node::kind::any:
      return false;
    case node::kind::group:
      return nullable(*n.kids[0]);
    case node::kind::concat:
      return std::all_of(n.kids.begin(), n.kids.end(), [](const auto& k) { return nullable(*k); });
    case node::kind::alt:
      return std::any_of(n.kids.begin(), n.kids.end(), [](const auto& k) { return nullable(*k); });
    case node::kind::repeat:
      return n.min == 0 || nullable(*n.kids[0]);
    default:
      return true;
  }
}

// Appends the instructions for a tree to the vectors it holds by reference and counts the slots
// used. Slots below first_free_slot belong to captures; loops with a nullable body take further
// ones, so slots() is final only after emit has returned. Instructions are referred to by index
// because the program vector may reallocate as it grows.
class compiler {
 public:
  compiler(std::vector<inst>& prog, std::vector<std::vector<range>>& classes, std::size_t first_free_slot)
      : m_prog(prog), m_classes(classes), m_slots(first_free_slot) {}
  std::size_t slots() const { return m_slots; }

  // Walks the tree recursively and returns false once a limit is passed, leaving a partial program
  // that the caller must discard. One level of parentheses can add four nodes to a path (repeat,
  // group, alt, concat), hence the factor of four on k_max_depth.
  bool emit(const node& n, std::size_t depth) {
    // Size is tested on entry to each node, so "(?:a{1000}){1000}" stops soon after 20000
    // instructions instead of writing a million.
    if (m_prog.size() > k_max_program || depth > 4 * k_max_depth) return false;
    switch (n.k) {
      case node::kind::empty:
        return true;
      case node::kind::ch:
        push({op::ch, static_cast<std::uint32_t>(n.c), 0});
        return true;
      case node::kind::cls:
        m_classes.push_back(n.ranges);
        push({op::cls, static_cast<std::uint32_t>(m_classes.size() - 1), n.negated ? 1u : 0u});
        return true;
      case node::kind::any:
        push({op::any, 0, 0});
        return true;
      case node::kind::bol:
        push({op::bol, 0, 0});
        return true;
      case node::kind::eol:
        push({op::eol, 0, 0});
        return true;
      case node::kind::word_b:
        push({op::word_b, 0, 0});
        return true;
      case node::kind::not_word_b:
        push({op::not_word_b, 0, 0});
        return true;
      case node::kind::group:
        // Group g records its start in slot 2g and its end in slot 2g + 1. Copies of a repeated
        // body share these slots, so a later iteration overwrites an earlier one.
        if (n.capture >= 0) push({op::save, static_cast<std::uint32_t>(2 * n.capture), 0});
        if (!emit(*n.kids[0], depth + 1)) return false;
        if (n.capture >= 0) push({op::save, static_cast<std::uint32_t>(2 * n.capture + 1), 0});
        return true;
      case node::kind::concat:
        for (const auto& k : n.kids)
          if (!emit(*k, depth + 1)) return false;
        return true;
      // Each alternative but the last gets a split that prefers it and a jmp past the rest. With
      // save 0 at index 0, "a|b" gives 1: split 2,4; 2: a; 3: jmp 5; 4: b. exec explores x before
      // y, which makes the left alternative win.
      case node::kind::alt: {
        std::vector<std::size_t> jumps;
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i + 1 < n.kids.size()) {
            auto split = push({op::split, 0, 0});
            m_prog[split].x = static_cast<std::uint32_t>(m_prog.size());
            if (!emit(*n.kids[i], depth + 1)) return false;
            jumps.push_back(push({op::jmp, 0, 0}));
            m_prog[split].y = static_cast<std::uint32_t>(m_prog.size());
          } else {
            if (!emit(*n.kids[i], depth + 1)) return false;
          }
        }
        for (auto j : jumps) m_prog[j].x = static_cast<std::uint32_t>(m_prog.size());
        return true;
      }
      case node::kind::repeat: {
        const node& body = *n.kids[0];
        for (std::uint32_t i = 0; i < n.min; ++i)
          if (!emit(body, depth + 1)) return false;
        // An optional iteration that matches nothing does not count (as in
        // script engines): remember where it began and drop the thread if it
        // made no progress.
        const bool check = nullable(body);
        // Each such loop has its own slot, so a nested loop does not overwrite the start recorded
        // by the outer one.
        const auto slot = static_cast<std::uint32_t>(check ? m_slots++ : 0);
        auto optional_body = [&]() {
          if (check) push({op::save, slot, 0});
          if (!emit(body, depth + 1)) return false;
          if (check) push({op::progress, slot, 0});
          return true;
        };
        if (n.max == UINT32_MAX) {
          // L: split body, out ; body ; jmp L
          auto split = push({op::split, 0, 0});
          auto start = m_prog.size();
          if (!optional_body()) return false;
          push({op::jmp, static_cast<std::uint32_t>(split), 0});
          // "a*" becomes 1: split 2,4; 2: a; 3: jmp 1. The exit is known only after the jmp is in
          // place, so the split is filled in last.
          set_split(split, start, m_prog.size(), n.greedy);
        } else {
          std::vector<std::size_t> splits;
          for (std::uint32_t i = n.min; i < n.max; ++i) {
            auto split = push({op::split, 0, 0});
            splits.push_back(split);
            m_prog[split].x = static_cast<std::uint32_t>(m_prog.size());
            if (!optional_body()) return false;
          }
          // Every split leaves for the same end, since stopping early skips all the remaining
          // optional copies. "a{2,4}" has splits at 3 and 5, both with exit 7, and s + 1 is the
          // first instruction of the copy.
          for (auto s : splits) set_split(s, s + 1, m_prog.size(), n.greedy);
        }
        return true;
      }
    }
    return false;
  }

 private:
  std::size_t push(inst i) {
    m_prog.push_back(i);
    return m_prog.size() - 1;
  }
  // A lazy loop differs from a greedy one only in having its two targets swapped.
  void set_split(std::size_t at, std::size_t body, std::size_t out, bool greedy) {
    m_prog[at].x = static_cast<std::uint32_t>(greedy ? body : out);
    m_prog[at].y = static_cast<std::uint32_t>(greedy ? out : body);
  }
  std::vector<inst>& m_prog;
  std::vector<std::vector<range>>& m_classes;
  std::size_t m_slots;
};

}  // namespace

// Parses the pattern, then emits the program between save 0 and save 1, which bound the whole
// match, and ends it with match. Captures take 2 * (groups + 1) slots, so with two groups they
// fill slots 0 to 5 and the first progress slot is 6.
auto regex::compile(std::string_view pattern, options opts) -> std::expected<regex, std::string> {
  parser p(decode_utf8(pattern, invalid_utf8::replace));
  auto tree = p.run();
  if (!tree) return std::unexpected(tree.error());
  regex r;
  r.m_groups = p.groups();
  r.m_names = p.names();
  r.m_ignore_case = opts.ignore_case;
  compiler c(r.m_prog, r.m_classes, 2 * (r.m_groups + 1));
  r.m_prog.push_back({inst::op::save, 0, 0});
  // emit tests the size only on entry to a node, so the last instructions written could pass the
  // limit without this second test.
  if (!c.emit(**tree, 0) || r.m_prog.size() > k_max_program)
    return std::unexpected("Invalid regular expression: Regular expression too large");
  r.m_prog.push_back({inst::op::save, 1, 0});
  r.m_prog.push_back({inst::op::match, 0, 0});
  r.m_slots = c.slots();
  return r;
}

// Runs all live threads in step over the decoded input. The result holds the whole match at index
// 0 and group g at index g, or is nullopt when no thread reached match.
auto regex::exec(std::string_view input_utf8) const -> std::optional<std::vector<std::optional<std::string>>> {
  const std::u32string in = decode_utf8(input_utf8, invalid_utf8::replace);
  const std::size_t slots = m_slots;
  const std::size_t n = m_prog.size();

  // Thread lists hold (pc, capture-set index); capture sets live in a pool
  // and are copied only when a save instruction changes them.
  struct thread {
    std::uint32_t pc;
    std::uint32_t caps;
  };
  std::vector<std::vector<int>> pool;
  std::vector<std::uint32_t> free_list;
  // Reuses a released entry or grows the pool. The entry starts with no references, so the caller
  // must retain it; each thread on the stack or in a list then accounts for one reference.
  auto alloc = [&](const std::vector<int>& from) -> std::uint32_t {
    if (!free_list.empty()) {
      auto i = free_list.back();
      free_list.pop_back();
      pool[i] = from;
      return i;
    }
    pool.push_back(from);
    return static_cast<std::uint32_t>(pool.size() - 1);
  };
  std::vector<std::uint32_t> refs;  // reference counts per pool entry
  auto retain = [&](std::uint32_t i) {
    if (refs.size() <= i) refs.resize(i + 1, 0);
    ++refs[i];
  };
  auto release = [&](std::uint32_t i) {
    if (--refs[i] == 0) free_list.push_back(i);
  };

  std::vector<thread> clist, nlist;
  // Holds the last position at which each instruction was visited, so moving to a new position
  // outdates all marks without clearing them. The initial value equals no real position.
  std::vector<std::size_t> mark(n, static_cast<std::size_t>(-1));
  std::vector<thread> stack;
  std::optional<std::vector<int>> matched;

  auto canon = [this](char32_t c) { return m_ignore_case ? fold(c) : c; };
  auto class_has = [this](std::uint32_t idx, char32_t c) {
    for (const auto& r : m_classes[idx])
      if (c >= r.lo && c <= r.hi) return true;
    if (m_ignore_case) {
      char32_t alt = (c >= 'a' && c <= 'z') ? c - 32 : (c >= 'A' && c <= 'Z') ? c + 32 : c;
      if (alt != c)
        for (const auto& r : m_classes[idx])
          if (alt >= r.lo && alt <= r.hi) return true;
    }
    return false;
  };

  // Follows empty transitions from pc at position pos, in priority order,
  // appending the consuming threads (and match) to `list`.
  auto add = [&](std::vector<thread>& list, std::uint32_t pc, std::uint32_t caps, std::size_t pos) {
    // add takes over the caller's reference to caps: it ends up in list, is traded for a changed
    // copy, or is released.
    stack.clear();
    stack.push_back({pc, caps});
    while (!stack.empty()) {
      thread t = stack.back();
      stack.pop_back();
      // The thread that got here first has the higher priority, so this one can go. The same test
      // ends cycles that consume nothing.
      if (mark[t.pc] == pos) {
        release(t.caps);
        continue;
      }
      mark[t.pc] = pos;
      const inst& i = m_prog[t.pc];
      switch (i.code) {
        case op::jmp:
          stack.push_back({i.x, t.caps});
          break;
        case op::split:
          retain(t.caps);
          // The stack is last in, first out: y is pushed first so that x, and all that follows
          // from it, is finished before y.
          stack.push_back({i.y, t.caps});
          stack.push_back({i.x, t.caps});
          break;
        case op::save: {
          // Other threads may share this capture set, so the new position goes into a copy.
          auto copy = alloc(pool[t.caps]);
          retain(copy);
          pool[copy][i.x] = static_cast<int>(pos);
          release(t.caps);
          stack.push_back({t.pc + 1, copy});
          break;
        }
        case op::progress:
          // The slot holds the position where this iteration began, and equality means that the
          // body consumed nothing. For "(?:a*)*" at a "b", the inner loop exits at once and the
          // outer iteration ends here, leaving the outer exit branch to go on.
          if (pool[t.caps][i.x] != static_cast<int>(pos))
            stack.push_back({t.pc + 1, t.caps});
          else
            release(t.caps);
          break;
        case op::bol:
          if (pos == 0)
            stack.push_back({t.pc + 1, t.caps});
          else
            release(t.caps);
          break;
        case op::eol:
          if (pos == in.size())
            stack.push_back({t.pc + 1, t.caps});
          else
            release(t.caps);
          break;
        case op::word_b:
        case op::not_word_b: {
          // Both ends of the input count as non-word, so "\b" holds before the first letter of
          // "cat" and after its last.
          bool a = pos > 0 && is_word(in[pos - 1]);
          bool b = pos < in.size() && is_word(in[pos]);
          if ((a != b) == (i.code == op::word_b))
            stack.push_back({t.pc + 1, t.caps});
          else
            release(t.caps);
          break;
        }
        default:
          list.push_back(t);
          break;
      }
    }
  };

  std::vector<int> blank(slots, -1);
  for (std::size_t pos = 0;; ++pos) {
    // A new attempt joins behind the older threads, so an earlier start wins. After a match no new
    // start is made, and only threads preferred to it go on.
    if (!matched) {
      auto c = alloc(blank);
      retain(c);
      add(clist, 0, c, pos);
    }
    if (clist.empty()) break;
    nlist.clear();
    const bool have = pos < in.size();
    const char32_t ch = have ? in[pos] : 0;
    for (std::size_t k = 0; k < clist.size(); ++k) {
      const thread t = clist[k];
      const inst& i = m_prog[t.pc];
      bool step = false;
      switch (i.code) {
        case op::match:
          // Copied out because the pool entry is released next. Threads before k have already
          // stepped into nlist and may still replace this result with one they prefer: greedy "a+"
          // on "aa" records 1 and then 2 as its end.
          matched = pool[t.caps];
          // Lower-priority threads are cut off.
          for (std::size_t r = k; r < clist.size(); ++r) release(clist[r].caps);
          k = clist.size();
          continue;
        case op::ch:
          step = have && canon(ch) == canon(static_cast<char32_t>(i.x));
          break;
        case op::cls:
          step = have && (class_has(i.x, ch) != (i.y != 0));
          break;
        case op::any:
          step = have && ch != '\n' && ch != '\r' && ch != 0x2028 && ch != 0x2029;
          break;
        default:
          break;
      }
      // The thread's reference is settled either way: add takes it over, or it is released.
      if (step)
        add(nlist, t.pc + 1, t.caps, pos + 1);
      else
        release(t.caps);
    }
    std::swap(clist, nlist);
    // One round runs with have false, past the last character, so that a match reached at the end
    // of the input is still seen.
    if (!have) {
      for (auto& t : clist) release(t.caps);
      clist.clear();
      break;
    }
  }
  if (!matched) return std::nullopt;
  // Convert code-point offsets back to UTF-8 substrings.
  std::vector<std::size_t> byte_at(in.size() + 1, 0);
  {
    // tmp is the decoded input encoded again, and results are cut from it, not from input_utf8.
    // For "éa", byte_at is 0, 2, 3, so a match on "a" from 1 to 2 is cut as the one byte at offset
    // 2.
    std::string tmp;
    for (std::size_t i = 0; i < in.size(); ++i) {
      byte_at[i] = tmp.size();
      append_utf8(tmp, in[i]);
    }
    byte_at[in.size()] = tmp.size();
    std::vector<std::optional<std::string>> out(m_groups + 1);
    for (std::size_t g = 0; g <= m_groups; ++g) {
      int b = (*matched)[2 * g], e = (*matched)[2 * g + 1];
      // A group that took no part keeps -1 and stays nullopt, which differs from a group that
      // matched an empty string.
      if (b >= 0 && e >= b) out[g] = tmp.substr(byte_at[b], byte_at[e] - byte_at[b]);
    }
    return out;
  }
}

}  // namespace dorvan::url
