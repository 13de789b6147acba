#pragma once
// The process-wide TLS crypto provider that every TLS connection of the
// program uses.

#include <expected>
#include <string>

namespace dorvan::platform {

// Installs the standard provider as the process-wide default. Fails when a
// default is already installed. Call before anything opens a connection.
auto install_default_tls_provider() -> std::expected<void, std::string>;

}  // namespace dorvan::platform
