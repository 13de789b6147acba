#include "services/crash_reporting/crash_reporting.h"

#include <cstdlib>

namespace dorvan::services::crash_reporting {

auto init(client_options options) -> guard {
  if (const char* dsn = std::getenv("SENTRY_DSN"); dsn != nullptr && *dsn != '\0') options.dsn = dsn;
  return guard(std::make_shared<client>(options));
}

}  // namespace dorvan::services::crash_reporting
