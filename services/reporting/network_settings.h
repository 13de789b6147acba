#pragma once
// The HTTP(S) settings the reporting client takes from the environment.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace dorvan::services::reporting {

// Reads one environment variable; nullptr when it is not set.
using env_lookup = std::function<const char*(const char*)>;
auto process_env(const char* name) -> const char*;

// The network settings read from the environment when the client starts.
struct network_settings {
  std::string http_proxy;   // empty: direct
  std::string https_proxy;  // empty: direct
  bool accept_invalid_certs = false;

  // HTTP_PROXY before http_proxy; HTTPS_PROXY before https_proxy, falling
  // back to the HTTP proxy; SSL_VERIFY exactly "false" accepts invalid
  // certificates.
  static auto from_environment(const env_lookup& env) -> network_settings;
  // The proxy for a URL of this scheme.
  auto proxy_for(std::string_view scheme) const -> platform::http_proxy;
};

}  // namespace dorvan::services::reporting
