#include <memory>

#include "services/service_plugin.h"

namespace dorvan::services::crash_reporting {

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<service_plugin>("sentry");
}

}  // namespace dorvan::services::crash_reporting
