/*
 * Compiles URL patterns into eight anchored regular expressions, one per URL component, and
 * matches URLs against them. A constructor string is tokenized leniently and split into components
 * by a state machine; each component is then tokenized strictly, parsed into parts, and turned
 * into both a regular expression and a normalised pattern string. Literal text passes through a
 * canonicaliser for its component, so a pattern compares with what the URL parser produces.
 * Protocol is compiled first, because the port and pathname rules depend on it. The component
 * order protocol, username, password, hostname, port, pathname, search, hash is shared by
 * create(), match(), values_of() and exec(), and has to stay the same in all four.
 */
#include "url/url_pattern.h"

#include <algorithm>
#include <array>
#include <functional>

#include "url/url_record.h"
#include "url/utf8.h"

namespace dorvan::url {
namespace {

using detail::record;

std::unexpected<std::string> fail(std::string_view why) {
  return std::unexpected("Invalid pattern: " + std::string(why));
}

// ------------------------------------------------------------ code points

struct cp_at {
  char32_t c;
  std::size_t len;
};

// Invalid bytes read as U+FFFD.
cp_at decode_at(std::string_view s, std::size_t i) {
  const auto unit = decode_utf8_at(s, i);
  return {unit.valid ? unit.code_point : char32_t{0xfffd}, unit.length};
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// These letterlike symbols and number forms lie inside the 0x2000-0x2bff range that
// is_valid_name_code_point() otherwise refuses, so the caller has to ask here before it tests that
// range.
bool is_letterlike_id(char32_t c) {
  return c == 0x2102 || c == 0x2107 || (c >= 0x210a && c <= 0x2113) || c == 0x2115 || (c >= 0x2118 && c <= 0x211d) ||
         c == 0x2124 || c == 0x2126 || c == 0x2128 || (c >= 0x212a && c <= 0x2139) || (c >= 0x213c && c <= 0x213f) ||
         (c >= 0x2145 && c <= 0x2149) || c == 0x214e || (c >= 0x2160 && c <= 0x2188);
}

// Identifier characters of the script language, approximated outside ASCII
// by excluding the punctuation, symbol and space blocks.
bool is_valid_name_code_point(char32_t c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$') return true;
  // Digits may continue a name but not start one. Thus "localhost:8080" yields no name token at
  // ':', and a part name that starts with a digit can only be an automatic number.
  if (c < 0x80) return !first && is_ascii_digit(c);
  // The zero-width joiners must be accepted before the punctuation range below, which would refuse
  // them.
  if (!first && (c == 0x200c || c == 0x200d)) return true;
  if (c <= 0xbf) return c == 0xaa || c == 0xb5 || c == 0xba;
  if (c == 0xd7 || c == 0xf7) return false;
  if (is_letterlike_id(c)) return true;
  if (c >= 0x2000 && c <= 0x2bff) return c == 0x2071 || c == 0x207f || (c >= 0x2090 && c <= 0x209c);
  if (c >= 0x3000 && c <= 0x3004) return false;
  if (c >= 0xd800 && c <= 0xdfff) return false;
  if (c >= 0xfe00 && c <= 0xfe0f) return !first;
  if (c >= 0xff00 && c <= 0xff20) return !first && c >= 0xff10 && c <= 0xff19;
  if (c >= 0x1f000 && c <= 0x1faff) return false;
  // decode_at() turns invalid bytes into U+FFFD, so refusing it here makes a malformed byte end a
  // name.
  if (c == 0xfffd || c == 0xfeff) return false;
  return true;
}

// ------------------------------------------------------------ tokenizer

enum class token_type : std::uint8_t {
  open,
  close,
  regexp,
  name,
  ch,
  escaped_ch,
  other_modifier,
  asterisk,
  end,
  invalid_ch
};

// One lexical unit. The value leaves out the marker: for ":id" at offset 0 the index is 0 and the
// value is "id". The index still points at the marker, so slices cut from the input between two
// tokens keep the original syntax.
struct token {
  token_type type;
  std::size_t index;  // byte offset in the input
  std::string value;
};

enum class policy : std::uint8_t { strict, lenient };

// Splits the input into tokens and closes the list with an end token. `index` is the start of the
// current token and `next` the byte after the last decoded code point; add() moves `index`
// forward, so each pass of the main loop starts where the previous token stopped.
auto tokenize(std::string_view input, policy pol) -> std::expected<std::vector<token>, std::string> {
  std::vector<token> out;
  std::size_t index = 0, next = 0;
  char32_t cp = 0;
  const std::size_t n = input.size();
  // Decodes at `next` without a bounds test, so callers check that a byte is left before they call
  // it.
  auto get_next = [&] {
    auto d = decode_at(input, next);
    cp = d.c;
    next += d.len;
  };
  auto seek_next = [&](std::size_t at) {
    next = at;
    get_next();
  };
  auto add = [&](token_type t, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
    out.push_back({t, index, std::string(input.substr(value_pos, value_len))});
    index = next_pos;
  };
  auto add_default = [&](token_type t) { add(t, next, index, next - index); };
  // Returns false under strict, and the caller then fails. Under lenient it emits the bad text as
  // one token and moves `index` to next_pos, so the caller has only to leave its branch and the
  // scan resumes there.
  auto error = [&](std::size_t next_pos, std::size_t value_pos) -> bool {
    if (pol == policy::strict) return false;
    add(token_type::invalid_ch, next_pos, value_pos, next_pos - value_pos);
    return true;
  };

  while (index < n) {
    seek_next(index);
    if (cp == '*') {
      add_default(token_type::asterisk);
      continue;
    }
    if (cp == '+' || cp == '?') {
      add_default(token_type::other_modifier);
      continue;
    }
    if (cp == '\\') {
      if (next >= n) {
        if (!error(next, index)) return fail("trailing backslash");
        continue;
      }
      std::size_t escaped = next;
      get_next();
      add(token_type::escaped_ch, next, escaped, next - escaped);
      continue;
    }
    if (cp == '{') {
      add_default(token_type::open);
      continue;
    }
    if (cp == '}') {
      add_default(token_type::close);
      continue;
    }
    if (cp == ':') {
      // name_pos moves on only after a code point has been accepted, so it ends one past the name
      // even though `next` has already run over the code point that stopped the scan.
      std::size_t name_pos = next, name_start = next;
      while (name_pos < n) {
        seek_next(name_pos);
        if (!is_valid_name_code_point(cp, name_pos == name_start)) break;
        name_pos = next;
      }
      if (name_pos <= name_start) {
        if (!error(name_start, index)) return fail("missing group name after ':'");
        continue;
      }
      add(token_type::name, name_pos, name_start, name_pos - name_start);
      continue;
    }
    if (cp == '(') {
      // Looks for the matching ')' while counting nested parentheses. Errors resume at re_start,
      // just after the '(', so in lenient mode "(a" becomes an invalid_ch "(" followed by the
      // ordinary character "a".
      int depth = 1;
      std::size_t re_pos = next, re_start = next;
      bool err = false;
      while (re_pos < n) {
        seek_next(re_pos);
        if (cp >= 0x80) {
          if (!error(re_start, index)) return fail("non-ASCII character in a regular expression group");
          err = true;
          break;
        }
        // The value is later wrapped as "(" value ")". A leading '?' would turn that wrapper into
        // a non-capturing or special group and lose the capture that match() expects.
        if (re_pos == re_start && cp == '?') {
          if (!error(re_start, index)) return fail("regular expression group starts with '?'");
          err = true;
          break;
        }
        if (cp == '\\') {
          if (re_pos + 1 >= n) {
            if (!error(re_start, index)) return fail("trailing backslash in a regular expression group");
            err = true;
            break;
          }
          // Takes the escaped character together with its backslash, so "\)" and "\(" do not
          // change the depth.
          get_next();
          if (cp >= 0x80) {
            if (!error(re_start, index)) return fail("non-ASCII character in a regular expression group");
            err = true;
            break;
          }
          re_pos = next;
          continue;
        }
        if (cp == ')') {
          if (--depth == 0) {
            re_pos = next;
            break;
          }
        } else if (cp == '(') {
          ++depth;
          if (re_pos + 1 >= n) {
            if (!error(re_start, index)) return fail("unbalanced regular expression group");
            err = true;
            break;
          }
          // Peeks at the character after a nested '('. A plain capturing group would shift the
          // capture numbers, and match() pairs capture g + 1 with group name g. `next` is then put
          // back so that the '?' is read again by the loop.
          std::size_t temp = next;
          get_next();
          if (cp != '?') {
            if (!error(re_start, index)) return fail("capturing groups inside a regular expression group");
            err = true;
            break;
          }
          next = temp;
        }
        re_pos = next;
      }
      // error() has already emitted the token and moved `index`, so the scan simply restarts from
      // there.
      if (err) continue;
      if (depth != 0) {
        if (!error(re_start, index)) return fail("unbalanced regular expression group");
        continue;
      }
      // re_pos is one past the closing ')'. For "(ab)" at offset 0, re_start is 1 and re_pos is 4,
      // which gives a length of 2.
      std::size_t re_len = re_pos - re_start - 1;
      if (re_len == 0) {
        if (!error(re_start, index)) return fail("empty regular expression group");
        continue;
      }
      add(token_type::regexp, re_pos, re_start, re_len);
      continue;
    }
    add_default(token_type::ch);
  }
  // The end token carries the input length as its index, so the last component of a constructor
  // string can be sliced up to it like the others.
  out.push_back({token_type::end, index, ""});
  return out;
}

// ------------------------------------------------------------ parts

enum class part_type : std::uint8_t { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class modifier : std::uint8_t { none, optional, zero_or_more, one_or_more };

// One element of a parsed pattern. For fixed_text the value is the canonicalised literal, for
// regexp it is the expression source, and for both wildcards it is empty. Fixed text has an empty
// name; the other types are always named, by the pattern or by a running number.
struct part {
  part_type type;
  std::string value;
  modifier mod = modifier::none;
  std::string name, prefix, suffix;
};

struct options {
  // A segment wildcard such as ":id" stops before this character.
  std::string delimiter;  // one code point or empty
  // A group takes this character into itself when it stands directly before the group, so a
  // modifier covers both: in a pathname "/:id?" makes the slash optional along with the segment.
  std::string prefix;
  bool ignore_case = false;
};

using encoder = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The delimiter also goes through here into a character class, so '/' becomes "\/" in the segment
// expression. Changing the set changes that text, which add_part() compares with what the pattern
// spells out.
std::string escape_regexp_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Escapes just the characters that the tokenizer treats as syntax, so the result reads back as the
// same literal: "a+b" becomes "a\+b".
std::string escape_pattern_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string_view modifier_string(modifier m) {
  switch (m) {
    case modifier::optional:
      return "?";
    case modifier::zero_or_more:
      return "*";
    case modifier::one_or_more:
      return "+";
    default:
      return "";
  }
}

// Builds the expression for a named group without its own expression: "[^\/]+?" for the delimiter
// "/". An empty delimiter gives "[^]+?", which in ECMAScript syntax matches any character.
std::string segment_wildcard_regexp(const options& o) {
  return "[^" + escape_regexp_string(o.delimiter) + "]+?";
}
constexpr std::string_view k_full_wildcard = ".*";

// Turns a strict token list into parts in one forward pass. Literal characters gather in m_pending
// and are encoded as one run, so the canonicaliser sees as much of the literal as possible, a
// whole host name for instance, and not single characters.
class pattern_parser {
 public:
  pattern_parser(std::vector<token> tokens, encoder enc, const options& o)
      : m_tokens(std::move(tokens)), m_encode(enc), m_options(o), m_segment(segment_wildcard_regexp(o)) {}

  // Consumes the tokens and leaves m_parts moved out, so it can run once per parser. The token
  // pointers held here stay valid because m_tokens does not change while it runs.
  auto run() -> std::expected<std::vector<part>, std::string> {
    while (m_index < m_tokens.size()) {
      // The three are tried together so that a character directly before a group can serve as its
      // prefix. In "/:id(\d+)" one pass takes "/", "id" and "\d+".
      const token* char_token = try_consume(token_type::ch);
      const token* name_token = try_consume(token_type::name);
      const token* re_token = try_consume_regexp_or_wildcard(name_token);
      if (name_token || re_token) {
        std::string prefix = char_token ? char_token->value : "";
        // A character other than the configured prefix is ordinary text. In "a:b" the "a" joins
        // the pending literal and the group gets an empty prefix.
        if (!prefix.empty() && prefix != m_options.prefix) {
          m_pending += prefix;
          prefix.clear();
        }
        if (auto r = flush_pending(); !r) return std::unexpected(r.error());
        const token* mod = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, re_token, "", mod); !r) return std::unexpected(r.error());
        continue;
      }
      // A char token was already consumed above and has to be used here, or it would be lost.
      const token* fixed = char_token ? char_token : try_consume(token_type::escaped_ch);
      if (fixed) {
        m_pending += fixed->value;
        continue;
      }
      // The pending text is not flushed at this point: add_part() may find that the braces hold
      // only text without a modifier, and then extends the same literal.
      if (try_consume(token_type::open)) {
        std::string prefix = consume_text();
        const token* name2 = try_consume(token_type::name);
        const token* re2 = try_consume_regexp_or_wildcard(name2);
        std::string suffix = consume_text();
        if (!try_consume(token_type::close)) return fail("expected '}'");
        const token* mod = try_consume_modifier();
        if (auto r = add_part(prefix, name2, re2, suffix, mod); !r) return std::unexpected(r.error());
        continue;
      }
      // Only the end token is legal here. A modifier with nothing to modify, as in "a+", or a
      // stray '}' reaches this line and fails.
      if (auto r = flush_pending(); !r) return std::unexpected(r.error());
      if (!try_consume(token_type::end)) return fail("unexpected character");
    }
    return std::move(m_parts);
  }

 private:
  const token* try_consume(token_type t) {
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != t) return nullptr;
    return &m_tokens[m_index++];
  }
  const token* try_consume_modifier() {
    if (auto t = try_consume(token_type::other_modifier)) return t;
    return try_consume(token_type::asterisk);
  }
  // A '*' right after a name is left for try_consume_modifier(): ":a*" repeats the group, while a
  // '*' with no name before it is a wildcard.
  const token* try_consume_regexp_or_wildcard(const token* name) {
    const token* t = try_consume(token_type::regexp);
    if (!name && !t) t = try_consume(token_type::asterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    while (true) {
      const token* t = try_consume(token_type::ch);
      if (!t) t = try_consume(token_type::escaped_ch);
      if (!t) break;
      out += t->value;
    }
    return out;
  }
  // Emits the gathered literal as one part. It has to run before another part is appended, or the
  // text would end up behind that part.
  std::expected<void, std::string> flush_pending() {
    if (m_pending.empty()) return {};
    auto enc = m_encode(m_pending);
    if (!enc) return std::unexpected(enc.error());
    m_pending.clear();
    m_parts.push_back({part_type::fixed_text, std::move(*enc), modifier::none, "", "", ""});
    return {};
  }
  std::expected<void, std::string> add_part(const std::string& prefix, const token* name_token, const token* re_token,
                                            const std::string& suffix, const token* mod_token) {
    modifier mod = modifier::none;
    if (mod_token) {
      mod = mod_token->value == "?"   ? modifier::optional
            : mod_token->value == "*" ? modifier::zero_or_more
                                      : modifier::one_or_more;
    }
    // Braces around plain text without a modifier have no effect, so "a{b}c" becomes the single
    // literal "abc". The suffix is empty here, because consume_text() for the prefix already took
    // the whole text.
    if (!name_token && !re_token && mod == modifier::none) {
      m_pending += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    if (!name_token && !re_token) {
      // An empty group with a modifier, such as "{}?", matches nothing and leaves no part.
      if (prefix.empty()) return {};
      auto enc = m_encode(prefix);
      if (!enc) return std::unexpected(enc.error());
      m_parts.push_back({part_type::fixed_text, std::move(*enc), mod, "", "", ""});
      return {};
    }
    std::string re_value;
    if (!re_token)
      re_value = m_segment;
    else if (re_token->type == token_type::asterisk)
      re_value = k_full_wildcard;
    else
      re_value = re_token->value;
    part_type type = part_type::regexp;
    // A wildcard written out by hand is recognised by its text: "(.*)" becomes a full wildcard,
    // and in a pathname "([^\/]+?)" becomes a segment wildcard. Neither then counts as a regular
    // expression group in compile_component().
    if (re_value == m_segment) {
      type = part_type::segment_wildcard;
      re_value.clear();
    } else if (re_value == k_full_wildcard) {
      type = part_type::full_wildcard;
      re_value.clear();
    }
    std::string name;
    if (name_token)
      name = name_token->value;
    else
      name = std::to_string(m_next_numeric_name++);
    // Names are unique within one component only; each component has its own parser, and its
    // automatic numbers start again at 0. Fixed text cannot collide, as its name is empty and a
    // group's name never is.
    for (const auto& p : m_parts)
      if (p.name == name) return fail("duplicate group name '" + name + "'");
    // Only prefix and suffix are canonicalised. The expression itself is passed on as the pattern
    // wrote it.
    auto enc_prefix = m_encode(prefix);
    if (!enc_prefix) return std::unexpected(enc_prefix.error());
    auto enc_suffix = m_encode(suffix);
    if (!enc_suffix) return std::unexpected(enc_suffix.error());
    m_parts.push_back(
        {type, std::move(re_value), mod, std::move(name), std::move(*enc_prefix), std::move(*enc_suffix)});
    return {};
  }

  std::vector<token> m_tokens;
  encoder m_encode;
  // Held by reference, so the options have to outlive the parser.
  const options& m_options;
  std::string m_segment;
  std::vector<part> m_parts;
  std::string m_pending;
  std::size_t m_index = 0;
  std::size_t m_next_numeric_name = 0;
};

// Joins the parts into one expression anchored at both ends and appends the group names in capture
// order. Each non-literal part contributes one name and one wrapping capture; match() depends on
// that pairing.
std::string generate_regexp(const std::vector<part>& parts, const options& o, std::vector<std::string>& names) {
  std::string r = "^";
  const std::string segment = segment_wildcard_regexp(o);
  for (const auto& p : parts) {
    if (p.type == part_type::fixed_text) {
      if (p.mod == modifier::none) {
        r += escape_regexp_string(p.value);
      } else {
        r += "(?:" + escape_regexp_string(p.value) + ")";
        r += modifier_string(p.mod);
      }
      continue;
    }
    names.push_back(p.name);
    std::string value = p.type == part_type::segment_wildcard ? segment
                        : p.type == part_type::full_wildcard  ? std::string(k_full_wildcard)
                                                              : p.value;
    if (p.prefix.empty() && p.suffix.empty()) {
      if (p.mod == modifier::none || p.mod == modifier::optional) {
        r += "(" + value + ")";
        r += modifier_string(p.mod);
      } else {
        // The capture encloses the repetition. With "(value)*" it would hold just the last round,
        // while "((?:value)*)" holds the whole matched run.
        r += "((?:" + value + ")";
        r += modifier_string(p.mod);
        r += ")";
      }
      continue;
    }
    if (p.mod == modifier::none || p.mod == modifier::optional) {
      r += "(?:" + escape_regexp_string(p.prefix) + "(" + value + ")" + escape_regexp_string(p.suffix) + ")";
      r += modifier_string(p.mod);
      continue;
    }
    // A repeated group with a prefix or suffix needs both between the rounds but not inside the
    // capture's ends. In a pathname "/:a+" becomes "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so
    // "/x/y/z" captures "x/y/z". The form demands at least one round; zero_or_more adds "?" around
    // the whole.
    r += "(?:" + escape_regexp_string(p.prefix) + "((?:" + value + ")(?:" + escape_regexp_string(p.suffix) +
         escape_regexp_string(p.prefix) + "(?:" + value + "))*)" + escape_regexp_string(p.suffix) + ")";
    if (p.mod == modifier::zero_or_more) r += "?";
  }
  r += "$";
  return r;
}

// Tells whether the text would be read as part of a name if it were written straight after one.
bool first_is_name_char(std::string_view s, bool first) {
  if (s.empty()) return false;
  return is_valid_name_code_point(decode_at(s, 0).c, first);
}

// Writes the parts back as pattern text that parses to the same parts. Most of the work is to add
// braces or escapes where plain concatenation would make neighbours merge or change their meaning.
std::string generate_pattern_string(const std::vector<part>& parts, const options& o) {
  std::string r;
  const std::string segment = segment_wildcard_regexp(o);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const part& p = parts[i];
    const part* prev = i > 0 ? &parts[i - 1] : nullptr;
    const part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (p.type == part_type::fixed_text) {
      if (p.mod == modifier::none) {
        r += escape_pattern_string(p.value);
      } else {
        r += "{" + escape_pattern_string(p.value) + "}";
        r += modifier_string(p.mod);
      }
      continue;
    }
    // A name that starts with a digit was assigned by add_part() and is not written out, since
    // ":0" would not tokenize as a name.
    const bool custom_name = !p.name.empty() && !is_ascii_digit(static_cast<unsigned char>(p.name[0]));
    // Text around a group survives only inside braces, except for the configured prefix, which the
    // parser attaches to the group without them.
    bool needs_grouping = !p.suffix.empty() || (!p.prefix.empty() && p.prefix != o.prefix);
    // A bare ":a" must not run into what follows. Before the text "b" it is written "{:a}b",
    // because ":ab" would be one longer name. Before an unnamed group it also needs braces,
    // because ":a(x)" would give that expression to "a".
    if (!needs_grouping && custom_name && p.type == part_type::segment_wildcard && p.mod == modifier::none && next &&
        next->prefix.empty() && next->suffix.empty()) {
      if (next->type == part_type::fixed_text) {
        needs_grouping = first_is_name_char(next->value, false);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // The group has no prefix although the text before it ends with the prefix character. Written
    // "/:a", the slash would be absorbed as a prefix on the next parse, so it becomes "/{:a}".
    if (!needs_grouping && p.prefix.empty() && prev && prev->type == part_type::fixed_text && !prev->value.empty() &&
        !o.prefix.empty() && prev->value.back() == o.prefix[0]) {
      needs_grouping = true;
    }
    if (needs_grouping) r += "{";
    r += escape_pattern_string(p.prefix);
    if (custom_name) r += ":" + p.name;
    if (p.type == part_type::regexp) {
      r += "(" + p.value + ")";
    } else if (p.type == part_type::segment_wildcard && !custom_name) {
      // An unnamed segment wildcard has no shorter notation, so its expression is written out;
      // add_part() recognises that text again.
      r += "(" + segment + ")";
    } else if (p.type == part_type::full_wildcard) {
      // A '*' directly after a group without a modifier would be read as that group's modifier, so
      // there the wildcard is written "(.*)". The same form follows a custom name, where '*' would
      // repeat the group.
      if (!custom_name && (!prev || prev->type == part_type::fixed_text || prev->mod != modifier::none ||
                           needs_grouping || !p.prefix.empty())) {
        r += "*";
      } else {
        r += "(";
        r += k_full_wildcard;
        r += ")";
      }
    }
    // Inside the braces a suffix can still extend the name: the name "a" with the suffix "b" is
    // written "{:a\b}". A character that can belong to a name is not one that
    // escape_pattern_string() escapes, so there is no double backslash.
    if (p.type == part_type::segment_wildcard && custom_name && !p.suffix.empty() &&
        first_is_name_char(p.suffix, false)) {
      r += "\\";
    }
    r += escape_pattern_string(p.suffix);
    if (needs_grouping) r += "}";
    r += modifier_string(p.mod);
  }
  return r;
}

// ------------------------------------------------------------ canonicalisers

const std::array<std::string_view, 6> k_special = {"ftp", "file", "http", "https", "ws", "wss"};

// Checks a scheme by parsing it as the start of a complete URL. It sees each literal piece alone,
// so "http{s}?" checks "http" and "s" separately. The size comparison refuses values the parser
// cuts short: "a:b" yields the scheme "a", one character against three.
auto canonicalize_protocol(std::string_view v) -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  record r;
  std::string in(v);
  in += "://dummy.invalid";
  if (detail::parse_into(in, nullptr, r) != detail::result::ok)
    return fail("invalid protocol '" + std::string(v) + "'");
  // The whole value must have been the scheme.
  if (r.scheme.size() != v.size()) return fail("invalid protocol '" + std::string(v) + "'");
  return r.scheme;
}

auto canonicalize_username(std::string_view v) -> std::expected<std::string, std::string> {
  std::string out;
  detail::percent_encode_append(out, v, detail::encode_set::userinfo);
  return out;
}

// A hostname is cut at the first '/', '?' or '#', as the URL parser's host
// state would; code points that no host may hold are refused. The rest is a
// domain (IDNA-processed, lower-cased) or an IP address; an ASCII name that
// holds '%' is kept as it stands, lower-cased, for it may be a non-special
// (opaque) host.
auto canonicalize_hostname_for(std::string_view v, std::optional<std::string_view> protocol)
    -> std::expected<std::string, std::string> {
  // Tabs and line breaks are dropped before the cut and the checks, in line with how url::parse()
  // treats them.
  std::string cleaned;
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view h = cleaned;
  if (auto cut = h.find_first_of("/?#"); cut != std::string_view::npos) h = h.substr(0, cut);
  if (h.empty()) return std::string();
  // Bracketed addresses have to be handled first, because the set of refused characters below
  // contains the brackets and ':'.
  if (h[0] == '[') {
    host_type kind{};
    if (auto parsed = detail::parse_host(h, false, kind)) return *parsed;
    return fail("invalid hostname '" + std::string(v) + "'");
  }
  // The explicit length keeps the leading NUL in the set; built from the pointer alone, the view
  // would end there and be empty.
  if (h.find_first_of(std::string_view("\0 :<>@[\\]^|", 12)) != std::string_view::npos)
    return fail("invalid hostname '" + std::string(v) + "'");
  // An absent or empty protocol counts as not opaque, so the name is then treated as a domain.
  const bool opaque = protocol && !protocol->empty() && !detail::is_special_scheme(*protocol);
  host_type kind{};
  if (auto parsed = detail::parse_host(h, opaque, kind)) return *parsed;
  const bool ascii = std::all_of(h.begin(), h.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && h.find('%') != std::string_view::npos) {
    std::string out(h);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return fail("invalid hostname '" + std::string(v) + "'");
}

auto canonicalize_hostname(std::string_view v) -> std::expected<std::string, std::string> {
  return canonicalize_hostname_for(v, std::nullopt);
}

// Checks single characters and lower-cases them without parsing an address, because a literal
// piece of a pattern, such as "[ab" before a wildcard, need not be a complete address.
auto canonicalize_ipv6_hostname(std::string_view v) -> std::expected<std::string, std::string> {
  std::string out;
  for (char c : v) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return fail("invalid IPv6 hostname '" + std::string(v) + "'");
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// Runs the URL parser from its port state. The protocol goes into the record first, since whether
// a port is the default depends on the scheme; when the parser leaves the port unset the result is
// the empty string.
auto canonicalize_port_for(std::string_view v, std::optional<std::string_view> protocol)
    -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  record r;
  if (protocol) r.scheme = *protocol;
  auto res = detail::parse_into(v, nullptr, r, detail::state::port);
  if (res != detail::result::ok) return fail("invalid port '" + std::string(v) + "'");
  return r.port ? std::to_string(*r.port) : std::string();
}

auto canonicalize_pathname(std::string_view v) -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  const bool leading_slash = v[0] == '/';
  // A piece without a leading slash would gain one from the path parser. "/-" is put in front and
  // its two characters are taken off afterwards: "foo" is parsed as "/-foo" and comes back as
  // "foo". The '-' also keeps a leading ".." from being a dot segment of its own.
  std::string modified = leading_slash ? std::string(v) : "/-" + std::string(v);
  record r;
  auto res = detail::parse_into(modified, nullptr, r, detail::state::path_start);
  if (res != detail::result::ok) return fail("invalid pathname '" + std::string(v) + "'");
  std::string out = std::move(r.path);
  if (!leading_slash) out.erase(0, std::min<std::size_t>(2, out.size()));
  return out;
}

auto canonicalize_opaque_pathname(std::string_view v) -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  record r;
  // Parsing starts in the middle of the state machine, so the record is first marked as having an
  // opaque path.
  r.opaque_path = true;
  auto res = detail::parse_into(v, nullptr, r, detail::state::opaque_path);
  if (res != detail::result::ok) return fail("invalid pathname '" + std::string(v) + "'");
  return r.path;
}

auto canonicalize_search(std::string_view v) -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  record r;
  // The query is made present before the query state is entered directly; canonicalize_hash() does
  // the same with the fragment.
  r.query.emplace();
  auto res = detail::parse_into(v, nullptr, r, detail::state::query);
  if (res != detail::result::ok) return fail("invalid search '" + std::string(v) + "'");
  return r.query.value_or("");
}

auto canonicalize_hash(std::string_view v) -> std::expected<std::string, std::string> {
  if (v.empty()) return std::string();
  record r;
  r.fragment.emplace();
  auto res = detail::parse_into(v, nullptr, r, detail::state::fragment);
  if (res != detail::result::ok) return fail("invalid hash '" + std::string(v) + "'");
  return r.fragment.value_or("");
}

// Runs one component through the whole chain: strict tokens, parts, expression, normalised text.
// The first failure is returned as it is. Options are used only during the call, so a temporary
// will do.
auto compile_component(std::string_view input, encoder enc, const options& o)
    -> std::expected<url_pattern::component, std::string> {
  auto tokens = tokenize(input, policy::strict);
  if (!tokens) return std::unexpected(tokens.error());
  pattern_parser parser(std::move(*tokens), enc, o);
  auto parts = parser.run();
  if (!parts) return std::unexpected(parts.error());
  url_pattern::component c;
  // Also fills group_names, in the order of the captures in `source`.
  auto source = generate_regexp(*parts, o, c.group_names);
  auto re = regex::compile(source, regex::options{o.ignore_case});
  if (!re) return std::unexpected(re.error());
  c.matcher = std::move(*re);
  c.pattern = generate_pattern_string(*parts, o);
  c.has_regexp_groups =
      std::any_of(parts->begin(), parts->end(), [](const part& p) { return p.type == part_type::regexp; });
  return c;
}

// Tests the compiled protocol and not its text, so "http{s}?" and "*" both count as special. One
// matching scheme is enough.
bool matches_special_scheme(const url_pattern::component& protocol) {
  return std::any_of(k_special.begin(), k_special.end(), [&](std::string_view s) { return protocol.matcher.test(s); });
}

// ------------------------------------------------------------ init processing

enum class init_type : std::uint8_t { pattern, url };

// In a pattern the leading slash may be escaped or open a group, so "\/a" and "{/a}" are absolute
// too. In a URL only a plain '/' counts.
bool is_absolute_pathname(std::string_view s, init_type t) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (t == init_type::url) return false;
  if (s.size() < 2) return false;
  return (s[0] == '\\' && s[1] == '/') || (s[0] == '{' && s[1] == '/');
}

// Base URL text is literal. In a pattern its syntax characters are escaped, so a base path "/a(b)"
// becomes "/a\(b\)" and does not turn into a group.
std::string process_base_string(std::string_view s, init_type t) {
  return t == init_type::pattern ? escape_pattern_string(s) : std::string(s);
}

// Merges init with its base URL into `result`, whose initial values decide what an absent
// component means: create() passes unset fields, exec() passes empty strings. Pattern mode copies
// the text, since compile_component() canonicalises it later; URL mode canonicalises here.
// Protocol is settled first because hostname, port and pathname read result.protocol.
auto process_init(const url_pattern_init& init, init_type type, url_pattern_init result)
    -> std::expected<url_pattern_init, std::string> {
  std::optional<url> base;
  if (init.base_url) {
    auto b = url::parse(*init.base_url);
    if (!b) return std::unexpected("Invalid base URL '" + *init.base_url + "'");
    base = std::move(*b);
    if (!init.protocol) result.protocol = process_base_string(base->scheme(), type);
    // A base component is inherited only if init gives neither it nor a more significant one. With
    // the pathname given, protocol, hostname and port come from the base, but search and hash do
    // not. Credentials are inherited in URL mode only; a pattern leaves them unset, and create()
    // makes them wildcards.
    if (type != init_type::pattern && !init.protocol && !init.hostname && !init.port && !init.username)
      result.username = process_base_string(base->username(), type);
    if (type != init_type::pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password)
      result.password = process_base_string(base->password(), type);
    if (!init.protocol && !init.hostname) result.hostname = process_base_string(base->hostname(), type);
    if (!init.protocol && !init.hostname && !init.port) result.port = std::string(base->port());
    if (!init.protocol && !init.hostname && !init.port && !init.pathname)
      result.pathname = process_base_string(base->pathname(), type);
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      // Component values are kept without their leading '?' or '#', which the getters of url
      // include.
      auto q = base->search();
      result.search = process_base_string(q.empty() ? q : q.substr(1), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash) {
      auto h = base->hash();
      result.hash = process_base_string(h.empty() ? h : h.substr(1), type);
    }
  }
  const bool pattern = type == init_type::pattern;
  auto apply = [&](const std::optional<std::string>& in, std::optional<std::string>& out,
                   auto canon) -> std::expected<void, std::string> {
    if (!in) return {};
    if (pattern) {
      out = *in;
      return {};
    }
    auto c = canon(*in);
    if (!c) return std::unexpected(c.error());
    out = std::move(*c);
    return {};
  };
  if (init.protocol) {
    std::string_view v = *init.protocol;
    // One trailing ':' is accepted, so "https:" and "https" mean the same.
    if (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (pattern) {
      result.protocol = std::string(v);
    } else {
      auto c = canonicalize_protocol(v);
      if (!c) return std::unexpected(c.error());
      result.protocol = *c;
    }
  }
  if (auto r = apply(init.username, result.username, canonicalize_username); !r) return std::unexpected(r.error());
  if (auto r = apply(init.password, result.password, canonicalize_username); !r) return std::unexpected(r.error());
  if (init.hostname) {
    if (pattern) {
      result.hostname = *init.hostname;
    } else {
      auto c = canonicalize_hostname_for(*init.hostname, result.protocol);
      if (!c) return std::unexpected(c.error());
      result.hostname = *c;
    }
  }
  if (init.port) {
    if (pattern) {
      result.port = *init.port;
    } else {
      auto c = canonicalize_port_for(*init.port, result.protocol);
      if (!c) return std::unexpected(c.error());
      result.port = *c;
    }
  }
  if (init.pathname) {
    std::string path = *init.pathname;
    // A relative path replaces what follows the last slash of the base path: "b" against "/a/c"
    // gives "/a/b". An opaque base path has no segments to resolve against. The '/' is not among
    // the escaped characters, so rfind() works on escaped text as well.
    if (base && !base->has_opaque_path() && !is_absolute_pathname(path, type)) {
      std::string base_path = process_base_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) path = base_path.substr(0, slash + 1) + path;
    }
    if (pattern) {
      result.pathname = path;
    } else {
      // Without a known protocol the path is treated as hierarchical, like that of a special
      // scheme.
      const bool special_or_empty =
          !result.protocol || result.protocol->empty() || detail::is_special_scheme(*result.protocol);
      auto c = special_or_empty ? canonicalize_pathname(path) : canonicalize_opaque_pathname(path);
      if (!c) return std::unexpected(c.error());
      result.pathname = *c;
    }
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (!v.empty() && v[0] == '?') v.remove_prefix(1);
    if (pattern) {
      result.search = std::string(v);
    } else {
      auto c = canonicalize_search(v);
      if (!c) return std::unexpected(c.error());
      result.search = *c;
    }
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (!v.empty() && v[0] == '#') v.remove_prefix(1);
    if (pattern) {
      result.hash = std::string(v);
    } else {
      auto c = canonicalize_hash(v);
      if (!c) return std::unexpected(c.error());
      result.hash = *c;
    }
  }
  return result;
}

// Detects a bracketed host from its first characters, also behind a '{' or a backslash, so that
// create() can pick the encoder that works on fragments.
bool hostname_is_ipv6(std::string_view s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || (s[0] == '{' && s[1] == '[') || (s[0] == '\\' && s[1] == '[');
}

// ------------------------------------------------------------ constructor string

class constructor_parser {
 public:
  // The scanner's position in the URL. init and authority store nothing: they look ahead to learn
  // which component comes first, then rewind and let the chosen state scan the same tokens again.
  enum class st : std::uint8_t {
    init,
    protocol,
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done
  };

  constructor_parser(std::string_view input, std::vector<token> tokens) : m_input(input), m_tokens(std::move(tokens)) {}

  // Each round examines one token. A state change sets m_increment to 0, so the same index is
  // examined again in the new state; otherwise the index moves on by one.
  auto run() -> std::expected<url_pattern_init, std::string> {
    while (m_index < m_tokens.size()) {
      m_increment = 1;
      if (m_tokens[m_index].type == token_type::end) {
        if (m_state == st::init) {
          // No ':' was found, so the string is relative. The scan goes back to the start and the
          // first token decides between hash, search and pathname.
          rewind();
          if (is_hash_prefix())
            change(st::hash, 1);
          else if (is_search_prefix())
            change(st::search, 1);
          else
            change(st::pathname, 0);
          m_index += m_increment;
          continue;
        }
        // The authority ran to the end without '@' or a delimiter, so there are no credentials and
        // it is rescanned as a hostname.
        if (m_state == st::authority) {
          rewind();
          m_state = st::hostname;
          m_index += m_increment;
          continue;
        }
        change(st::done, 0);
        break;
      }
      // Tokens within braces never end a component; a '/' or '?' there belongs to the group.
      if (m_tokens[m_index].type == token_type::open) {
        ++m_group_depth;
        m_index += m_increment;
        continue;
      }
      if (m_group_depth > 0) {
        if (m_tokens[m_index].type == token_type::close) {
          --m_group_depth;
        } else {
          m_index += m_increment;
          continue;
        }
      }
      switch (m_state) {
        case st::init:
          if (is_char(m_index, ':')) {
            rewind();
            m_state = st::protocol;
          }
          break;
        case st::protocol:
          if (is_char(m_index, ':')) {
            // Has to run before change() moves m_start, because it compiles the protocol text
            // between m_start and the current ':'.
            if (auto r = compute_special(); !r) return std::unexpected(r.error());
            st next = st::pathname;
            std::size_t skip = 1;
            // "//" leads to the authority for any scheme, skipping three tokens. A special scheme
            // gets there without the slashes as well, skipping just the ':'.
            if (is_char(m_index + 1, '/') && is_char(m_index + 2, '/')) {
              next = st::authority;
              skip = 3;
            } else if (m_special) {
              next = st::authority;
            }
            change(next, skip);
          }
          break;
        case st::authority:
          // An '@' before the first '/', '?' or '#' means that credentials are present, so the
          // authority is read again from its start as a username.
          if (is_char(m_index, '@')) {
            rewind();
            m_state = st::username;
          } else if (is_char(m_index, '/') || is_search_prefix() || is_hash_prefix()) {
            rewind();
            m_state = st::hostname;
          }
          break;
        case st::username:
          if (is_char(m_index, ':'))
            change(st::password, 1);
          else if (is_char(m_index, '@'))
            change(st::hostname, 1);
          break;
        case st::password:
          if (is_char(m_index, '@')) change(st::hostname, 1);
          break;
        case st::hostname:
          // Colons inside brackets belong to an IPv6 address. In "[::1]:80" only the last one, at
          // depth 0, starts the port.
          if (is_char(m_index, '['))
            ++m_ipv6_depth;
          else if (is_char(m_index, ']'))
            --m_ipv6_depth;
          else if (is_char(m_index, ':') && m_ipv6_depth == 0)
            change(st::port, 1);
          else if (is_char(m_index, '/'))
            change(st::pathname, 0);
          else if (is_search_prefix())
            change(st::search, 1);
          else if (is_hash_prefix())
            change(st::hash, 1);
          break;
        case st::port:
          if (is_char(m_index, '/'))
            change(st::pathname, 0);
          else if (is_search_prefix())
            change(st::search, 1);
          else if (is_hash_prefix())
            change(st::hash, 1);
          break;
        case st::pathname:
          if (is_search_prefix())
            change(st::search, 1);
          else if (is_hash_prefix())
            change(st::hash, 1);
          break;
        case st::search:
          if (is_hash_prefix()) change(st::hash, 1);
          break;
        case st::hash:
        case st::done:
          break;
      }
      m_index += m_increment;
    }
    // A hostname without a port means the default port. Left unset, the port would become "*" in
    // create() and match every port.
    if (m_result.hostname && !m_result.port) m_result.port = "";
    return m_result;
  }

 private:
  const token& safe(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_tokens.back(); }
  bool is_char(std::size_t i, char c) const {
    const token& t = safe(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == token_type::ch || t.type == token_type::escaped_ch || t.type == token_type::invalid_ch;
  }
  // An unescaped '?' is either a modifier or the start of the query, and the token before it
  // decides. After a name, expression, '}' or '*' it is a modifier, as in "/:id?"; elsewhere, as
  // in "/a?b", it starts the search. Written "\?" it starts the search in either case.
  bool is_search_prefix() const {
    if (is_char(m_index, '?')) return true;
    if (m_tokens[m_index].value != "?") return false;
    if (m_index == 0) return true;
    auto t = safe(m_index - 1).type;
    return !(t == token_type::name || t == token_type::regexp || t == token_type::close || t == token_type::asterisk);
  }
  bool is_hash_prefix() const { return is_char(m_index, '#'); }
  void rewind() {
    m_index = m_start;
    m_increment = 0;
  }
  // Cuts the text from the input between two token offsets instead of joining token values, so
  // markers, braces and escapes survive for the later strict parse.
  std::string component_string() const {
    std::size_t b = safe(m_start).index, e = m_tokens[std::min(m_index, m_tokens.size() - 1)].index;
    if (e < b) e = b;
    return std::string(m_input.substr(b, e - b));
  }
  std::optional<std::string>* field(st s) {
    switch (s) {
      case st::protocol:
        return &m_result.protocol;
      case st::username:
        return &m_result.username;
      case st::password:
        return &m_result.password;
      case st::hostname:
        return &m_result.hostname;
      case st::port:
        return &m_result.port;
      case st::pathname:
        return &m_result.pathname;
      case st::search:
        return &m_result.search;
      case st::hash:
        return &m_result.hash;
      default:
        return nullptr;
    }
  }
  void change(st next, std::size_t skip) {
    if (auto f = field(m_state)) *f = component_string();
    if (m_state != st::init && next != st::done) {
      auto before_host = [](st s) {
        return s == st::protocol || s == st::authority || s == st::username || s == st::password;
      };
      if (before_host(m_state) &&
          (next == st::port || next == st::pathname || next == st::search || next == st::hash) && !m_result.hostname)
        m_result.hostname = "";
      if ((before_host(m_state) || m_state == st::hostname || m_state == st::port) &&
          (next == st::search || next == st::hash) && !m_result.pathname)
        m_result.pathname = m_special ? "/" : "";
      if ((before_host(m_state) || m_state == st::hostname || m_state == st::port || m_state == st::pathname) &&
          next == st::hash && !m_result.search)
        m_result.search = "";
    }
    m_state = next;
    m_index += skip;
    m_start = m_index;
    m_increment = 0;
  }
  // Compiles the protocol as a pattern, since it may hold groups such as "http{s}?". The result
  // decides whether an authority may follow without "//" and whether a skipped pathname becomes
  // "/" or "".
  std::expected<void, std::string> compute_special() {
    auto c = compile_component(component_string(), canonicalize_protocol, options{});
    if (!c) return std::unexpected(c.error());
    m_special = matches_special_scheme(*c);
    return {};
  }

  std::string_view m_input;
  std::vector<token> m_tokens;
  url_pattern_init m_result;
  std::size_t m_start = 0, m_index = 0, m_increment = 1;
  std::size_t m_group_depth = 0;
  long m_ipv6_depth = 0;
  bool m_special = false;
  st m_state = st::init;
};

}  // namespace

// Only splits the string; the pieces are still pattern text, and most of their syntax is not
// checked until create() compiles them.
auto parse_constructor_string(std::string_view input) -> std::expected<url_pattern_init, std::string> {
  auto tokens = tokenize(input, policy::lenient);
  if (!tokens) return std::unexpected(tokens.error());
  constructor_parser p(input, std::move(*tokens));
  return p.run();
}

auto url_pattern::create(const url_pattern_init& init, url_pattern_options opts)
    -> std::expected<url_pattern, std::string> {
  auto processed = process_init(init, init_type::pattern, {});
  if (!processed) return std::unexpected(processed.error());
  auto& p = *processed;
  // An absent component matches anything. After this loop the eight optionals all hold a value,
  // which the dereferences below rely on.
  for (auto* f : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname, &p.search, &p.hash})
    if (!*f) *f = "*";
  // For a protocol given as plain text the default port is dropped, because url::port() is empty
  // for it: "https" with "443" would otherwise never match.
  if (detail::is_special_scheme(*p.protocol) && std::to_string(detail::default_port(*p.protocol)) == *p.port)
    p.port = "";

  url_pattern result;
  const options defaults{};
  // Appends to m_components, so the order of the add() calls is the component order that match()
  // expects.
  auto add = [&](std::string_view in, encoder enc, const options& o) -> std::expected<void, std::string> {
    auto c = compile_component(in, enc, o);
    if (!c) return std::unexpected(c.error());
    result.m_components.push_back(std::move(*c));
    return {};
  };
  // The '.' keeps a named group within one label. With no prefix set, the dot before a group stays
  // literal text and is not absorbed.
  const options hostname_options{".", "", false};
  if (auto r = add(*p.protocol, canonicalize_protocol, defaults); !r) return std::unexpected(r.error());
  if (auto r = add(*p.username, canonicalize_username, defaults); !r) return std::unexpected(r.error());
  if (auto r = add(*p.password, canonicalize_username, defaults); !r) return std::unexpected(r.error());
  if (auto r = add(*p.hostname, hostname_is_ipv6(*p.hostname) ? canonicalize_ipv6_hostname : canonicalize_hostname,
                   hostname_options);
      !r)
    return std::unexpected(r.error());
  // A port that is plain text is canonicalised for the protocol when the
  // protocol pattern is one fixed scheme, so that "80" under "http" is the
  // default port.
  std::optional<std::string> fixed_protocol;
  // Wildcards and unnamed groups get numeric names, so an empty group_names means that the
  // protocol captures nothing.
  if (!result.m_components[0].has_regexp_groups && result.m_components[0].group_names.empty() &&
      p.port->find_first_of("{}()*+?:\\") == std::string::npos)
    fixed_protocol = result.m_components[0].pattern;
  auto port_encoder = [&](std::string_view v) { return canonicalize_port_for(v, fixed_protocol); };
  if (auto r = add(*p.port, port_encoder, defaults); !r) return std::unexpected(r.error());
  // ignore_case reaches only pathname, search and hash; the other components are compiled with it
  // off.
  const options compile_options{"", "", opts.ignore_case};
  // If a special scheme can match, the path is split at '/', and a group takes the slash before it
  // as prefix. Otherwise the path is opaque text without segments.
  if (matches_special_scheme(result.m_components[0])) {
    const options path_options{"/", "/", opts.ignore_case};
    if (auto r = add(*p.pathname, canonicalize_pathname, path_options); !r) return std::unexpected(r.error());
  } else {
    if (auto r = add(*p.pathname, canonicalize_opaque_pathname, compile_options); !r) return std::unexpected(r.error());
  }
  if (auto r = add(*p.search, canonicalize_search, compile_options); !r) return std::unexpected(r.error());
  if (auto r = add(*p.hash, canonicalize_hash, compile_options); !r) return std::unexpected(r.error());
  return result;
}

// A base URL given here takes part through process_init(), so components missing from the
// constructor string are inherited before wildcards fill the rest.
auto url_pattern::parse(std::string_view constructor_string, std::optional<std::string_view> base_url,
                        url_pattern_options opts) -> std::expected<url_pattern, std::string> {
  auto init = parse_constructor_string(constructor_string);
  if (!init) return std::unexpected(init.error());
  if (!base_url && !init->protocol) return fail("a relative pattern needs a base URL");
  if (base_url) init->base_url = std::string(*base_url);
  return create(*init, opts);
}

bool url_pattern::has_regexp_groups() const {
  return std::any_of(m_components.begin(), m_components.end(), [](const component& c) { return c.has_regexp_groups; });
}

// Succeeds only if all eight components match; the first failure ends it. The slots follow the
// order in which create() added the components.
auto url_pattern::match(const std::array<std::string, 8>& values) const -> std::optional<url_pattern_result> {
  url_pattern_result out;
  url_pattern_component_result* slots[8] = {&out.protocol, &out.username, &out.password, &out.hostname,
                                            &out.port,     &out.pathname, &out.search,   &out.hash};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& c = m_components[i];
    auto m = c.matcher.exec(values[i]);
    if (!m) return std::nullopt;
    slots[i]->input = values[i];
    // Capture 0 is the whole match, so the group named g is found at g + 1.
    for (std::size_t g = 0; g < c.group_names.size() && g + 1 < m->size(); ++g)
      slots[i]->groups.emplace_back(c.group_names[g], (*m)[g + 1]);
  }
  return out;
}

namespace {
// Produces the values in the form the patterns were compiled for: scheme without ':', search
// without '?', hash without '#'. An empty view is tested first, since substr(1) on it would throw.
std::array<std::string, 8> values_of(const url& u) {
  auto q = u.search();
  auto h = u.hash();
  return {std::string(u.scheme()),
          std::string(u.username()),
          std::string(u.password()),
          std::string(u.hostname()),
          std::string(u.port()),
          std::string(u.pathname()),
          std::string(q.empty() ? q : q.substr(1)),
          std::string(h.empty() ? h : h.substr(1))};
}
}  // namespace

auto url_pattern::exec(const url& input) const -> std::optional<url_pattern_result> {
  return match(values_of(input));
}

// An input or base that does not parse counts as no match; the parse error is dropped.
auto url_pattern::exec(std::string_view input, std::optional<std::string_view> base_url) const
    -> std::optional<url_pattern_result> {
  std::optional<url> b;
  if (base_url) {
    auto parsed = url::parse(*base_url);
    if (!parsed) return std::nullopt;
    b = std::move(*parsed);
  }
  auto u = url::parse(input, b ? &*b : nullptr);
  if (!u) return std::nullopt;
  return exec(*u);
}

auto url_pattern::exec(const url_pattern_init& input) const -> std::optional<url_pattern_result> {
  // For an input an absent component means empty, not a wildcard. Starting from empty strings also
  // ensures that the eight optionals read below hold a value.
  url_pattern_init start;
  start.protocol = start.username = start.password = start.hostname = start.port = start.pathname = start.search =
      start.hash = "";
  auto p = process_init(input, init_type::url, start);
  if (!p) return std::nullopt;
  return match({*p->protocol, *p->username, *p->password, *p->hostname, *p->port, *p->pathname, *p->search, *p->hash});
}

bool url_pattern::test(const url& input) const {
  return exec(input).has_value();
}

bool url_pattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  return exec(input, base_url).has_value();
}

// Builds a broader pattern than url_pattern::parse() would: a missing or empty search, hash or
// pathname becomes a wildcard. No base URL is accepted, so the text has to name its protocol.
auto parse_remote_access_pattern(std::string_view text) -> std::expected<url_pattern, std::string> {
  auto init = parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  if (!init->protocol) return fail("a remote URL pattern needs a protocol");
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  return url_pattern::create(*init);
}

}  // namespace dorvan::url
