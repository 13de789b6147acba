#include "app/reporting.h"

#include <mutex>
#include <string>

#include "platform/http.h"
#include "platform/tls.h"
#include "shell/config.h"

namespace dorvan {
namespace {

// The reporting client's libcurl client, made at its first request: without
// a DSN nothing is sent and neither libcurl nor the TLS library is set up.
class http_on_first_use final : public platform::http_client {
 public:
  auto send(const platform::http_request& request) -> std::expected<platform::http_response, std::string> override {
    std::call_once(m_once, [this] {
      // The crash reporter installs the TLS provider only here, at its first
      // report; the application did at its start (then this is refused).
      (void)platform::install_default_tls_provider();
      m_client = platform::make_http_client();
    });
    return m_client->send(request);
  }

 private:
  std::once_flag m_once;
  std::unique_ptr<platform::http_client> m_client;
};

}  // namespace

auto release_name() -> const char* {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    const auto& config = generated::built_in_config();
    name = std::string(config.package_name) + "@" + std::string(config.package_version);
  });
  return name.c_str();
}

auto application_paths() -> const platform::linux_app_paths& {
  static const platform::linux_app_paths paths{std::string(generated::built_in_config().identifier)};
  return paths;
}

auto reporting_options() -> services::reporting::client_options {
  services::reporting::client_options options;
  options.release = release_name();
  options.dsn = generated::built_in_config().sentry_dsn;
  options.http = std::make_shared<http_on_first_use>();
  // Reports that could not be sent wait in the application's cache folder
  // (the XDG cache home) for the next start.
  if (auto dir = application_paths().app_cache_dir()) options.outbox_folder = *dir / "reporting-outbox";
  return options;
}

auto crash_dump_folder() -> std::filesystem::path {
  if (auto dir = application_paths().app_data_dir()) return *dir / "crashes";
  return {};
}

}  // namespace dorvan
