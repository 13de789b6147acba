/*
 * Turns text into a URL record with a character-driven state machine, then lays the record out as
 * one string with offsets to its parts. The parse entry points run parse_into, which starts from
 * an empty record, may borrow pieces from a base record and hands host text to parse_host;
 * url_builder then writes the href. A base url first goes through record_of, so the parser works
 * on records alone. The path is held in serialized form, slashes included, and text is
 * percent-encoded as it enters the record, so the builder copies parts verbatim. Errors travel as
 * result codes and become messages at the public boundary.
 */
#include "url/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "url/url_record.h"

namespace dorvan::url {
namespace detail {
namespace {

// Lies outside the byte range 0 to 255, so the character tests below can take it as an ordinary
// int and answer false at the end of input.
constexpr int k_eof = -1;

constexpr bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// The caller must have checked is_hex first, because any other character falls into the last
// branch and yields a meaningless number.
constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

using byte_set = std::array<bool, 256>;

// The sets are built cumulatively and each return stops at one level, so the order of the add
// calls matters. The fragment set branches off early: it has the backtick but not '#', while the
// query set has '#' but not the backtick.
constexpr byte_set make_set(encode_set s) {
  byte_set t{};
  // Control characters, DEL and all bytes from 0x80 up are in each set, so multi-byte UTF-8 is
  // encoded byte by byte.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c > 0x7e;
  auto add = [&t](std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  };
  if (s == encode_set::c0) return t;
  if (s == encode_set::fragment) {
    add(" \"<>`");
    return t;
  }
  add(" \"#<>");
  if (s == encode_set::query) return t;
  if (s == encode_set::special_query) {
    add("'");
    return t;
  }
  add("?^`{}");
  if (s == encode_set::path) return t;
  add("/:;=@[\\]|");
  if (s == encode_set::userinfo) return t;
  // This is the one set that contains '%'. With the others an existing escape such as "%20" passes
  // through unchanged instead of turning into "%2520".
  add("$%&+,");
  return t;
}

// Looked up by casting an encode_set to an index, so the entries must stay in the order of the
// enumerators' numeric values.
constexpr std::array<byte_set, 7> k_sets = {make_set(encode_set::c0),       make_set(encode_set::fragment),
                                            make_set(encode_set::query),    make_set(encode_set::special_query),
                                            make_set(encode_set::path),     make_set(encode_set::userinfo),
                                            make_set(encode_set::component)};

constexpr char k_hex_upper[] = "0123456789ABCDEF";

// Takes an unsigned byte because the value is a table index; a negative char would read outside
// the set. Byte 0xE9, for example, gives 0xE and 0x9 and is written as "%E9".
inline void encode_byte(std::string& out, unsigned char c, const byte_set& set) {
  if (set[c]) {
    char buf[3] = {'%', k_hex_upper[c >> 4], k_hex_upper[c & 15]};
    out.append(buf, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Replaces invalid UTF-8 with U+FFFD so that every input is a string of
// scalar values, as the parser expects.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms.
    // Continuation bytes in lead position also end up in the failing branch.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // The lead byte alone does not rule out overlong three- and four-byte forms, surrogates or
    // values past U+10FFFF, so the decoded value is checked. E0 80 80, for example, decodes to 0
    // and fails because it is below 0x800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return true;
}

// Copies valid sequences and puts U+FFFD in place of each byte that cannot start one, then resumes
// at the very next byte. A valid character right after a broken lead byte is therefore kept.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 1;
    // Looks for the shortest valid prefix of two to four bytes. Since the first byte is not ASCII,
    // a valid prefix found this way is exactly one character.
    while (len < 4 && i + len <= n) {
      if (valid_utf8(s.substr(i, len))) break;
      ++len;
    }
    if (i + len <= n && valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Accepts '|' as well as ':'; the path state of parse_into later rewrites the bar to a colon.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The letter pair must be the whole text or be followed by a delimiter, so "C:/x" qualifies and
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// First path segment (serialized form "/X:") is a normalized drive letter.
bool path_starts_with_normalized_drive(std::string_view path) {
  return path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':' &&
         (path.size() == 3 || path[3] == '/');
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// Drops the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes empty. An
// empty path stays empty. For file URLs a path that is just a drive, such as "/C:", is kept, so
// ".." cannot climb above the drive.
void shorten_path(record& u) {
  if (u.scheme == "file" && u.path.size() == 3 && path_starts_with_normalized_drive(u.path)) return;
  auto pos = u.path.rfind('/');
  if (pos != std::string::npos) u.path.resize(pos);
}

// ---------------------------------------------------------------- IPv4 / IPv6

// Parses one IPv4 number; nullopt on failure. Saturates far above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1f" is hexadecimal and "017" is octal. A lone "0" is too short
  // for either branch and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached with nothing left after a bare "0x", which counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      // Digits outside the radix are refused, so "08" fails as octal instead of being read as
      // decimal 8.
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    v = v * radix + d;
    // Capping after each digit keeps the next multiplication far from 64-bit overflow however long
    // the input is, while the value remains above every limit that parse_ipv4 tests.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // saturate
  }
  return v;
}

// Decides whether a host must be an IPv4 address, looking at the last label after ignoring one
// trailing dot.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;
  }
  auto pos = s.rfind('.');
  auto last = pos == std::string_view::npos ? s : s.substr(pos + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

// Accepts one to four parts in any mix of radixes and returns the plain dotted form. An empty
// part, as in "1..2", fails in parse_ipv4_number.
std::optional<std::string> parse_ipv4(std::string_view s) {
  std::array<std::uint64_t, 4> nums{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    nums[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (nums[count - 1] >= limit) return std::nullopt;
  std::uint64_t v = nums[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) v += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 0xff);
    if (i) out.push_back('.');
  }
  return out;
}

// Expects the text between the brackets and returns the canonical form with the brackets put back.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the first piece after "::", or -1 while none has been seen. A second "::" is refused
  // because the lengths of the two gaps would be ambiguous.
  int compress = -1;
  std::size_t p = 0;
  const auto n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : k_eof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != k_eof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // The piece counter moves past the gap as well, so "::" stands for at least one zero piece.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal IPv4 tail, so the pointer goes
      // back to reread them.
      p -= length;
      // The tail fills two 16-bit pieces, so it must start at piece 6 or earlier.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != k_eof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int d = at(p) - '0';
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two octets share one piece: 1 and then 2 give 1 * 0x100 + 2, which is 0x0102. The piece
        // index moves on after the second and the fourth octet.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // left for the next turn of the loop, which records the gap.
      if (at(p) == k_eof) return std::nullopt;
    } else if (at(p) != k_eof) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, last one first. For "1::2" the array starts as 1,
    // 0, 2 with compress 2 and piece 3, so there is one swap, a[7] with a[2], leaving zeros
    // between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting best_len at 1 means a lone zero piece is not compressed, and the strict comparison
    // keeps the earliest of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written its colon, so one more completes "::". At index 0
      // there is no such piece and both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Malformed or cut-off escapes stay as they are: "%41" becomes "A", while "%4" and "100%" are
// copied unchanged. The result may be arbitrary bytes, so the caller has to recheck it as UTF-8.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Returns -1 for schemes without a default port, a value that no parsed port can equal.
int default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

void percent_encode_append(std::string& out, std::string_view in, encode_set set) {
  const auto& t = k_sets[static_cast<std::size_t>(set)];
  for (char c : in) encode_byte(out, static_cast<unsigned char>(c), t);
}

// On failure kind is left untouched; on success it describes the returned text. The caller passes
// is_opaque for schemes that are not special, and such hosts are encoded rather than decoded or
// mapped to ASCII.
auto parse_host(std::string_view input, bool is_opaque, host_type& kind) -> std::optional<std::string> {
  if (!input.empty() && input[0] == '[') {
    // The size test handles a lone "[", whose first and last characters are the same byte, before
    // the brackets are stripped.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto r = parse_ipv6(input.substr(1, input.size() - 2));
    if (r) kind = host_type::ipv6;
    return r;
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
    std::string out;
    percent_encode_append(out, input, encode_set::c0);
    kind = input.empty() ? host_type::empty : host_type::opaque;
    return out;
  }
  std::string decoded;
  std::string_view domain = input;
  // Without a '%' the input is used in place and no copy is made.
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    // Decoding can produce bytes that the sanitizing in parse_into did not see: "%ff" is plain
    // ASCII there but an invalid sequence here.
    if (!valid_utf8(decoded)) decoded = sanitize_utf8(decoded);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // There is no way back to a domain from here. A host such as "a.1" ends in a number, fails as
  // IPv4 and makes the whole host invalid.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (v4) kind = host_type::ipv4;
    return v4;
  }
  kind = host_type::domain;
  return ascii;
}

auto message_of(result r) -> std::string {
  switch (r) {
    case result::ok:
      return "";
    case result::invalid:
      return "Invalid URL";
    case result::invalid_host:
      return "Invalid host";
    case result::invalid_port:
      return "Invalid port";
    case result::invalid_credentials:
      return "Invalid credentials";
    case result::missing_host:
      return "Invalid URL: missing host";
  }
  return "Invalid URL";
}

// Without an override, url should be fresh and the whole input is parsed. With one, parsing begins
// in that state on an existing record, and host, port and file-host runs return once their part is
// stored. Fields are written along the way and are not rolled back on an error. Base may be null;
// the relative states dereference it and are entered from branches that have checked it.
auto parse_into(std::string_view raw, const record* base, record& url, std::optional<state> override_state) -> result {
  std::string cleaned;
  std::string_view in = raw;
  if (!override_state) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  }
  bool need_clean = false;
  bool non_ascii = false;
  for (char c : in) {
    if (c == '\t' || c == '\n' || c == '\r') need_clean = true;
    if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
  }
  // Tabs and line breaks vanish anywhere in the input, even inside the scheme or host. This
  // happens before the state machine so that its lookahead and pointer arithmetic see neighbouring
  // characters as adjacent.
  if (need_clean) {
    cleaned.reserve(in.size());
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    in = cleaned;
  }
  if (non_ascii && !valid_utf8(in)) {
    cleaned = sanitize_utf8(in);
    in = cleaned;
  }

  state st = override_state.value_or(state::scheme_start);
  const bool has_override = override_state.has_value();
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Cached because many branches ask for it; it has to be refreshed wherever url.scheme is
  // assigned.
  bool special = is_special_scheme(url.scheme);
  const std::size_t n = in.size();
  const auto& path_set = k_sets[static_cast<std::size_t>(encode_set::path)];
  const auto& frag_set = k_sets[static_cast<std::size_t>(encode_set::fragment)];
  const auto& c0_set = k_sets[static_cast<std::size_t>(encode_set::c0)];

  // Tests the character after p, not the one at p, and gives false when there is none.
  auto remaining_starts = [&](std::size_t p, char ch) { return p + 1 < n && in[p + 1] == ch; };

  // A state hands its character to another by doing --p before the loop's ++p. At position 0 this
  // wraps to the maximum value and ++p wraps it back to 0, which is well defined for an unsigned
  // type. The loop ends when the end of input was seen and p was not moved back.
  for (std::size_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : k_eof;
    switch (st) {
      case state::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          st = state::scheme;
        } else if (!has_override) {
          st = state::no_scheme;
          --p;
        } else {
          return result::invalid;
        }
        break;

      case state::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it must be cleared before later
          // states append to it.
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            st = state::file;
          } else if (special && base && base->scheme == url.scheme) {
            st = state::special_relative_or_authority;
          } else if (special) {
            st = state::special_authority_slashes;
          } else if (remaining_starts(p, '/')) {
            st = state::path_or_authority;
            ++p;
          } else {
            url.path.clear();
            url.opaque_path = true;
            st = state::opaque_path;
          }
        } else if (!has_override) {
          buffer.clear();
          st = state::no_scheme;
          // The text had no scheme after all, so parsing restarts at the first character; the loop
          // increment turns this value into 0.
          p = static_cast<std::size_t>(-1);
        } else {
          return result::invalid;
        }
        break;

      case state::no_scheme:
        // A base with an opaque path has no hierarchy to resolve against, so only a fragment can
        // be applied to it.
        if (!base || (base->opaque_path && c != '#')) return result::invalid;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          special = is_special_scheme(url.scheme);
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment.emplace();
          st = state::fragment;
        } else if (base->scheme != "file") {
          st = state::relative;
          --p;
        } else {
          st = state::file;
          --p;
        }
        break;

      case state::special_relative_or_authority:
        if (c == '/' && remaining_starts(p, '/')) {
          st = state::special_authority_ignore_slashes;
          ++p;
        } else {
          st = state::relative;
          --p;
        }
        break;

      case state::path_or_authority:
        if (c == '/') {
          st = state::authority;
        } else {
          st = state::path;
          --p;
        }
        break;

      case state::relative:
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          st = state::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.kind = base->kind;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // An input that is just "?..." or "#..." keeps the base path, and a fragment keeps the
          // base query too. Any other text replaces the last path segment: "c" against "/a/b"
          // first shortens the path to "/a", and the path state then adds "/c".
          if (c == '?') {
            url.query.emplace();
            st = state::query;
          } else if (c == '#') {
            url.fragment.emplace();
            st = state::fragment;
          } else if (c != k_eof) {
            url.query.reset();
            shorten_path(url);
            st = state::path;
            --p;
          }
        }
        break;

      case state::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          st = state::special_authority_ignore_slashes;
        } else if (c == '/') {
          st = state::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.kind = base->kind;
          url.port = base->port;
          st = state::path;
          --p;
        }
        break;

      case state::special_authority_slashes:
        if (c == '/' && remaining_starts(p, '/')) {
          st = state::special_authority_ignore_slashes;
          ++p;
        } else {
          st = state::special_authority_ignore_slashes;
          --p;
        }
        break;

      case state::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          st = state::authority;
          --p;
        }
        break;

      case state::authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the credentials. For "a@b@h" the second '@'
          // makes the buffer "%40b" and the username "a%40b". The userinfo set leaves '%' alone,
          // so this escape is not encoded twice.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          const auto& set = k_sets[static_cast<std::size_t>(encode_set::userinfo)];
          for (char b : buffer) {
            // The first colon splits name from password. Later ones are data and get encoded:
            // "u:p:q" gives the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b), set);
          }
          buffer.clear();
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return result::invalid_credentials;
          p -= buffer.size() + 1;
          buffer.clear();
          st = state::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case state::host:
      case state::hostname:
        if (has_override && url.scheme == "file") {
          --p;
          st = state::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return result::missing_host;
          if (override_state == state::hostname) return result::invalid;
          host_type kind{};
          auto h = parse_host(buffer, !special, kind);
          if (!h) return result::invalid_host;
          url.host = std::move(*h);
          url.kind = kind;
          buffer.clear();
          st = state::port;
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return result::missing_host;
          // Emptying the host of a record that has credentials or a port is refused, since those
          // need a host to attach to.
          if (has_override && buffer.empty() && (!url.username.empty() || !url.password.empty() || url.port))
            return result::invalid;
          host_type kind{};
          auto h = parse_host(buffer, !special, kind);
          if (!h) return result::invalid_host;
          url.host = std::move(*h);
          url.kind = kind;
          buffer.clear();
          st = state::path_start;
          if (has_override) return result::ok;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case state::port:
        if (is_digit(c)) {
          // Digits are collected unchecked; leading zeros and range are dealt with at the end.
          buffer.push_back(static_cast<char>(c));
        } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special && c == '\\') || has_override) {
          if (!buffer.empty()) {
            std::size_t i = 0;
            while (i + 1 < buffer.size() && buffer[i] == '0') ++i;
            // Counting the significant digits first keeps the sum small, at most 99999, so it
            // cannot overflow. "0080" skips two zeros and gives 80; "0" keeps its last digit.
            if (buffer.size() - i > 5) return result::invalid_port;
            unsigned v = 0;
            for (; i < buffer.size(); ++i) v = v * 10 + (buffer[i] - '0');
            if (v > 65535) return result::invalid_port;
            if (static_cast<int>(v) == default_port(url.scheme))
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(v);
            buffer.clear();
            if (has_override) return result::ok;
          }
          if (has_override) return result::invalid_port;
          st = state::path_start;
          --p;
        } else {
          return result::invalid_port;
        }
        break;

      case state::file:
        url.scheme = "file";
        special = true;
        // File URLs start with an empty host rather than none, which makes the builder write "//".
        url.host.emplace();
        url.kind = host_type::empty;
        if (c == '/' || c == '\\') {
          st = state::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.kind = base->kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            st = state::query;
          } else if (c == '#') {
            url.fragment.emplace();
            st = state::fragment;
          } else if (c != k_eof) {
            url.query.reset();
            // A drive letter in the input replaces the whole base path; other text replaces the
            // last segment of it.
            if (!starts_with_windows_drive_letter(in.substr(p)))
              shorten_path(url);
            else
              url.path.clear();
            st = state::path;
            --p;
          }
        } else {
          st = state::path;
          --p;
        }
        break;

      case state::file_slash:
        if (c == '/' || c == '\\') {
          st = state::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.kind = base->kind;
            // A rooted path with no drive inherits that of the base: "/x" against "/C:/a" starts
            // from "/C:" and becomes "/C:/x".
            if (!starts_with_windows_drive_letter(in.substr(std::min(p, n))) &&
                path_starts_with_normalized_drive(base->path))
              url.path.append(base->path, 0, 3);
          }
          st = state::path;
          --p;
        }
        break;

      case state::file_host:
        if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!has_override && is_windows_drive_letter(buffer)) {
            st = state::path;
          } else if (buffer.empty()) {
            url.host.emplace();
            url.kind = host_type::empty;
            if (has_override) return result::ok;
            st = state::path_start;
          } else {
            host_type kind{};
            auto h = parse_host(buffer, !special, kind);
            if (!h) return result::invalid_host;
            // For file URLs this name means the same as no host, so it is stored as empty.
            if (*h == "localhost") {
              h->clear();
              kind = host_type::empty;
            }
            url.host = std::move(*h);
            url.kind = kind;
            if (has_override) return result::ok;
            buffer.clear();
            st = state::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case state::path_start:
        if (special) {
          st = state::path;
          if (c != '/' && c != '\\') --p;
        } else if (!has_override && c == '?') {
          url.query.emplace();
          st = state::query;
        } else if (!has_override && c == '#') {
          url.fragment.emplace();
          st = state::fragment;
        } else if (c != k_eof) {
          st = state::path;
          if (c != '/') --p;
        } else if (has_override && !url.host) {
          url.path.push_back('/');
        }
        break;

      case state::path:
        // With an override '?' and '#' do not end the path; they reach encode_byte, and the path
        // set escapes both.
        if (c == k_eof || c == '/' || (special && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A trailing ".." still leaves a directory: for "/a/.." the path shrinks from "/a" to
            // empty and then becomes "/". When a slash follows, the next segment adds its own
            // slash.
            if (!slash) url.path.push_back('/');
          } else if (is_single_dot(buffer) && !slash) {
            url.path.push_back('/');
          } else if (!is_single_dot(buffer)) {
            // The bar is still recognizable here because the path set does not encode '|'. Only
            // the first segment is treated as a drive.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back('/');
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            st = state::query;
          } else if (c == '#') {
            url.fragment.emplace();
            st = state::fragment;
          }
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), path_set);
        }
        break;

      case state::opaque_path:
        if (c == '?' || c == '#' || c == k_eof) {
          // Trailing spaces of an opaque path do not survive the parse.
          while (!url.path.empty() && url.path.back() == ' ') url.path.pop_back();
          if (c == '?') {
            url.query.emplace();
            st = state::query;
          } else if (c == '#') {
            url.fragment.emplace();
            st = state::fragment;
          }
        } else {
          encode_byte(url.path, static_cast<unsigned char>(c), c0_set);
        }
        break;

      case state::query:
        if ((!has_override && c == '#') || c == k_eof) {
          if (!url.query) url.query.emplace();
          // The set depends on the scheme: special URLs also encode the apostrophe.
          percent_encode_append(*url.query, buffer, special ? encode_set::special_query : encode_set::query);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            st = state::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case state::fragment:
        if (c != k_eof) {
          if (!url.fragment) url.fragment.emplace();
          encode_byte(*url.fragment, static_cast<unsigned char>(c), frag_set);
        }
        break;
    }
    // A state that moved the pointer back sees the end of input again.
    if (c == k_eof && p != static_cast<std::size_t>(-1) && p >= n) break;
  }
  return result::ok;
}

// Rebuilds the parser's view from a finished url. An absent host, query or fragment stays nullopt,
// while a present but empty one becomes an empty string; the builder relies on that difference to
// write a bare "?" or "#".
auto record_of(const url& u) -> record {
  record r;
  r.scheme = u.scheme();
  r.username = u.username();
  r.password = u.password();
  r.kind = u.type_of_host();
  if (r.kind != host_type::none) r.host = std::string(u.hostname());
  r.port = u.port_number();
  r.path = u.pathname();
  r.opaque_path = u.has_opaque_path();
  if (u.has_query()) r.query = std::string(u.search().empty() ? "" : u.search().substr(1));
  if (u.has_fragment()) r.fragment = std::string(u.hash().empty() ? "" : u.hash().substr(1));
  return r;
}

}  // namespace detail

// Writes the href from left to right and records each offset at the moment its part ends, so the
// order of the statements is the layout. For a URL with a host the offsets never decrease.
struct url_builder {
  static url build(const detail::record& r) {
    url u;
    std::string& h = u.m_href;
    std::size_t size = r.scheme.size() + 1 + r.path.size() + 2;
    if (r.host) size += 2 + r.host->size() + r.username.size() + r.password.size() + 8;
    if (r.query) size += 1 + r.query->size();
    if (r.fragment) size += 1 + r.fragment->size();
    h.reserve(size);
    h += r.scheme;
    h.push_back(':');
    u.m_protocol_end = static_cast<std::uint32_t>(h.size());
    // Reads the current length through a reference, so each call gives the offset of the next byte
    // to be written.
    auto pos = [&h] { return static_cast<std::uint32_t>(h.size()); };
    if (r.host) {
      h += "//";
      u.m_username_begin = pos();
      h += r.username;
      u.m_username_end = pos();
      // Without a password both offsets coincide, which gives an empty range right after the
      // username.
      u.m_password_begin = u.m_password_end = pos();
      if (!r.password.empty()) {
        h.push_back(':');
        u.m_password_begin = pos();
        h += r.password;
        u.m_password_end = pos();
      }
      if (!r.username.empty() || !r.password.empty()) h.push_back('@');
      u.m_host_begin = pos();
      h += *r.host;
      u.m_host_end = pos();
      if (r.port) {
        h.push_back(':');
        char buf[8];
        auto res = std::to_chars(buf, buf + sizeof buf, *r.port);
        h.append(buf, res.ptr);
      }
      u.m_port_end = pos();
    } else {
      u.m_username_begin = u.m_username_end = u.m_password_begin = u.m_password_end = pos();
      u.m_host_begin = u.m_host_end = u.m_port_end = pos();
      // With no host, a path such as "//x" directly after the scheme would be read back as host
      // "x". The "/." prevents this: "foo:/.//x" parses to the path "//x" again. It is written
      // before the path offset is taken, so it is not part of the path.
      if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') h += "/.";
    }
    u.m_path_begin = pos();
    h += r.path;
    u.m_path_end = pos();
    if (r.query) {
      h.push_back('?');
      h += *r.query;
    }
    u.m_query_end = pos();
    if (r.fragment) {
      h.push_back('#');
      h += *r.fragment;
    }
    u.m_port = r.port;
    u.m_host_type = r.host ? r.kind : host_type::none;
    // The text has the last word over the recorded kind, so an empty host is reported as empty
    // whatever r.kind says.
    if (r.host && r.host->empty()) u.m_host_type = host_type::empty;
    u.m_special = detail::is_special_scheme(r.scheme);
    u.m_opaque_path = r.opaque_path;
    return u;
  }
};

auto detail::url_of(const record& r) -> url {
  return url_builder::build(r);
}

// The base is converted to a record that lives until parse_into returns. On failure the partly
// filled record is dropped and only the message gets out.
auto url::parse(std::string_view input, const url* base) -> std::expected<url, std::string> {
  detail::record out;
  detail::result res;
  if (base) {
    auto b = detail::record_of(*base);
    res = detail::parse_into(input, &b, out);
  } else {
    res = detail::parse_into(input, nullptr, out);
  }
  if (res != detail::result::ok) return std::unexpected(detail::message_of(res));
  return url_builder::build(out);
}

// A bad base fails the call even if the input is absolute and would not need it.
auto url::parse(std::string_view input, std::string_view base) -> std::expected<url, std::string> {
  auto b = parse(base);
  if (!b) return std::unexpected("Invalid base URL");
  return parse(input, &*b);
}

// A blob URL takes the origin of the URL in its path, provided that one parses as http or https;
// recursion therefore stops after one level. Schemes outside the list below, file among them, give
// the string "null".
std::string url::origin() const {
  auto s = scheme();
  if (s == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string o;
    o.reserve(protocol().size() + 2 + host().size());
    o += protocol();
    o += "//";
    o += host();
    return o;
  }
  return "null";
}

}  // namespace dorvan::url
