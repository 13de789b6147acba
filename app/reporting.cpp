#include "app/reporting.h"

#include <mutex>
#include <string>

#include "platform/http_module.h"
#include "shell/config.h"

namespace dorvan {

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
  // The HTTP module is loaded at the first request: without a DSN, or
  // without a report to send, neither libcurl nor the TLS library is set up.
  // The crash reporter installs the TLS provider only then; the application
  // did at its start.
  options.http = platform::make_module_http_client({.client = {}, .install_tls_provider = true});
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
