/*
 * Initialises the TLS library at most once per process, behind a static flag.
 */
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>

#include "platform/tls.h"

namespace dorvan::platform {

auto install_default_tls_provider() -> std::expected<void, std::string> {
  static std::atomic<bool> installed{false};
  // The exchange sets the flag and returns its old value in one step, so just one of several
  // racing callers goes on.
  if (installed.exchange(true)) return std::unexpected("a process-wide TLS crypto provider is already installed");
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return std::unexpected("the TLS library failed to initialise");
  }
  return {};
}

}  // namespace dorvan::platform
