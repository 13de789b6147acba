/*
 * Reads proxy and certificate settings through a lookup function and picks the proxy for a URL
 * scheme. The lookup is passed in, so values need not come from the real process environment.
 */
#include "services/reporting/network_settings.h"

#include <cstdlib>

namespace dorvan::services::reporting {

auto process_env(const char* name) -> const char* {
  return std::getenv(name);
}

auto network_settings::from_environment(const env_lookup& env) -> network_settings {
  network_settings out;
  auto first = [&env](const char* a, const char* b) -> const char* {
    // A variable set to an empty string still wins here, so an empty HTTP_PROXY means direct even
    // when http_proxy is set.
    if (const char* v = env(a)) return v;
    return env(b);
  };
  const char* http = first("HTTP_PROXY", "http_proxy");
  const char* https = first("HTTPS_PROXY", "https_proxy");
  if (http != nullptr) out.http_proxy = http;
  out.https_proxy = https != nullptr ? https : out.http_proxy;
  if (const char* verify = env("SSL_VERIFY")) out.accept_invalid_certs = std::string_view(verify) == "false";
  return out;
}

auto network_settings::proxy_for(std::string_view scheme) const -> platform::http_proxy {
  // Any scheme other than exactly "https" takes the HTTP proxy.
  const std::string& p = scheme == "https" ? https_proxy : http_proxy;
  if (p.empty()) return {platform::http_proxy::mode::none, {}};
  return {platform::http_proxy::mode::url, p};
}

}  // namespace dorvan::services::reporting
