// Internal: the URL record the parser works on, and the parser entry with a
// state override that the URL pattern canonicalisers need. Not part of the
// public API of dorvan_url.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace dorvan::url::detail {

struct record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized
  host_type kind = host_type::none;
  std::optional<std::uint16_t> port;
  // Serialized path: every segment preceded by '/', or the opaque path text.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

enum class state : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

enum class result : std::uint8_t {
  ok,
  invalid,
  invalid_host,
  invalid_port,
  invalid_credentials,
  missing_host,
};

// The basic URL parser. Without an override, `out` must be a fresh record.
auto parse_into(std::string_view input, const record* base, record& out,
                std::optional<state> override_state = std::nullopt) -> result;

auto record_of(const url& u) -> record;
auto url_of(const record& r) -> url;
auto message_of(result r) -> std::string;

bool is_special_scheme(std::string_view scheme);
// Default port of a special scheme, or -1.
int default_port(std::string_view scheme);

enum class encode_set : std::uint8_t { c0, fragment, query, special_query, path, userinfo, component };
void percent_encode_append(std::string& out, std::string_view in, encode_set set);

// Host parser; nullopt on failure.
auto parse_host(std::string_view input, bool is_opaque, host_type& kind) -> std::optional<std::string>;

// Forbidden host code points (plus, for domains, C0 controls, '%' and DEL).
inline constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
inline constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

}  // namespace dorvan::url::detail
