// The HTTP module's one exported symbol: the table through which the loader
// (http_module.cpp) makes libcurl clients and sets up the TLS provider.

#include <mutex>
#include <string_view>

#include "platform/http_module.h"
#include "platform/tls.h"

namespace dorvan::platform {
namespace {

auto ensure_tls_provider() -> std::expected<void, std::string> {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] { result = install_default_tls_provider(); });
  return result;
}

auto make_client(const http_client_options& options) -> std::unique_ptr<http_client> {
  return make_http_client(options);
}

constexpr http_module_table k_table{
    .build = DORVAN_HTTP_MODULE_BUILD,
    .size = sizeof(http_module_table),
    .ensure_tls_provider = &ensure_tls_provider,
    .make_client = &make_client,
};

}  // namespace
}  // namespace dorvan::platform

extern "C" __attribute__((visibility("default"))) auto dorvan_http_module_v1()
    -> const dorvan::platform::http_module_table* {
  return &dorvan::platform::k_table;
}

static_assert(std::string_view(dorvan::platform::k_http_module_entry) == "dorvan_http_module_v1");
