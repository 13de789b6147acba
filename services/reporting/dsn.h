#pragma once
// The DSN: where the reporting service takes envelopes, and the key that
// goes with them.

#include <expected>
#include <string>
#include <string_view>

namespace dorvan::services::reporting {

// "<scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>"
struct dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;
  std::string host;  // with its port, as written
  std::string path;  // "" or "/prefix"
  std::string project_id;

  // "<scheme>://<host><path>/api/<project id>/envelope/"
  auto envelope_url() const -> std::string;
  // The protocol-7 authentication header value.
  auto auth_header(std::string_view client_name) const -> std::string;
  // The DSN as written, without the secret key (envelope headers carry this;
  // the outbox keeps them on disk).
  auto text() const -> std::string;
};

// Fails with the reason when the text is not a DSN. Keys and the project id
// may hold only letters, digits, '-', '_' and '.', so nothing from the DSN can
// reach the request headers but a key.
auto parse_dsn(std::string_view text) -> std::expected<dsn, std::string>;

}  // namespace dorvan::services::reporting
