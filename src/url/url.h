// A URL record as browsers parse it: the basic URL parser and serializer for
// special (http, https, ws, wss, ftp, file) and non-special schemes, opaque
// paths, credentials, IPv4/IPv6 hosts and internationalised domain names.
//
// `url` is an immutable value type. It keeps its serialization (`href`) and
// offsets into it, so every getter is a cheap view into the url object; a view
// lives as long as the url it came from.
//
// Thread safety: a url is safe to read from several threads at once; parse()
// has no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dorvan::url {

enum class host_type : std::uint8_t {
  none,    // no host (opaque paths, "sc:/x")
  empty,   // "" (file:///x, "sc:///x")
  domain,  // ASCII domain after IDNA processing
  ipv4,
  ipv6,    // serialized with brackets
  opaque,  // host of a non-special scheme, percent-encoded
};

class url {
 public:
  // Parses `input`, relative to `base` when given. Leading and trailing C0
  // controls and spaces are ignored, tabs and newlines are removed.
  // Fails with "Invalid URL" (no scheme and no usable base), "Invalid host",
  // "Invalid port", "Invalid credentials" or "Invalid URL: missing host".
  // Never throws for any input; time is linear in the input length.
  static auto parse(std::string_view input, const url* base = nullptr) -> std::expected<url, std::string>;
  static auto parse(std::string_view input, std::string_view base) -> std::expected<url, std::string>;

  std::string_view href() const { return m_href; }
  std::string_view protocol() const { return view(0, m_protocol_end); }
  std::string_view scheme() const { return view(0, m_protocol_end - 1); }
  std::string_view username() const { return view(m_username_begin, m_username_end); }
  std::string_view password() const { return view(m_password_begin, m_password_end); }
  // host[:port]; empty when there is no host.
  std::string_view host() const { return view(m_host_begin, m_port_end); }
  std::string_view hostname() const { return view(m_host_begin, m_host_end); }
  // Port digits; empty when absent or the scheme's default port.
  std::string_view port() const {
    return m_port_end > m_host_end ? view(m_host_end + 1, m_port_end) : std::string_view{};
  }
  std::string_view pathname() const { return view(m_path_begin, m_path_end); }
  // "?query" / "#fragment"; empty when absent or empty.
  std::string_view search() const {
    return m_query_end - m_path_end > 1 ? view(m_path_end, m_query_end) : std::string_view{};
  }
  std::string_view hash() const {
    return m_href.size() - m_query_end > 1 ? view(m_query_end, m_href.size()) : std::string_view{};
  }
  // "scheme://host[:port]" for http(s), ws(s), ftp and blob: URLs that wrap one
  // of those; "null" for every other (opaque) origin.
  std::string origin() const;

  bool is_special() const { return m_special; }
  bool has_opaque_path() const { return m_opaque_path; }
  bool has_credentials() const { return m_username_end > m_username_begin || m_password_end > m_password_begin; }
  bool has_query() const { return m_query_end > m_path_end; }
  bool has_fragment() const { return m_href.size() > m_query_end; }
  host_type type_of_host() const { return m_host_type; }
  // The port as a number; nullopt when absent (or the scheme default).
  std::optional<std::uint16_t> port_number() const { return m_port; }

  friend bool operator==(const url& a, const url& b) { return a.m_href == b.m_href; }

 private:
  friend struct url_builder;
  url() = default;
  std::string_view view(std::size_t b, std::size_t e) const { return std::string_view(m_href).substr(b, e - b); }

  std::string m_href;
  std::uint32_t m_protocol_end = 0;  // one past ':'
  std::uint32_t m_username_begin = 0, m_username_end = 0;
  std::uint32_t m_password_begin = 0, m_password_end = 0;
  std::uint32_t m_host_begin = 0, m_host_end = 0, m_port_end = 0;
  std::uint32_t m_path_begin = 0, m_path_end = 0;  // path_end == start of '?'
  std::uint32_t m_query_end = 0;                   // start of '#'
  std::optional<std::uint16_t> m_port;
  host_type m_host_type = host_type::none;
  bool m_special = false;
  bool m_opaque_path = false;
};

// Domain to ASCII with UTS #46 non-transitional processing (CheckBidi,
// CheckJoiners, no STD3 rules, no DNS length limits). Returns nullopt where
// the domain is invalid. Exposed for tests.
auto domain_to_ascii(std::string_view domain) -> std::optional<std::string>;

}  // namespace dorvan::url
