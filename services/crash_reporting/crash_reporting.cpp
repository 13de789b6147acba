#include "services/crash_reporting/crash_reporting.h"

#include <cstdlib>

namespace dorvan::services::crash_reporting {

auto init(client_options options) -> guard {
  if (const char* dsn = std::getenv("SENTRY_DSN"); dsn != nullptr && *dsn != '\0') options.dsn = dsn;
  return guard(std::make_shared<client>(options));
}

auto start_crash_handler(const std::shared_ptr<client>&, bool is_reporter_process)
    -> std::expected<handler_handle, std::string> {
  if (is_reporter_process) std::_Exit(0);  // nothing to serve without native capture
  return std::unexpected("native crash capture is not available in this build");
}

}  // namespace dorvan::services::crash_reporting
