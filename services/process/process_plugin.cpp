/*
 * Wraps the name "process" in a service_plugin that the caller owns.
 */
#include <memory>

#include "services/service_plugin.h"

namespace dorvan::services::process {

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<service_plugin>("process");
}

}  // namespace dorvan::services::process
