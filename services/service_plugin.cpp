#include "services/service_plugin.h"

namespace dorvan::services {

auto config_block_error(std::string_view service, std::string_view reason) -> std::string {
  return "invalid configuration block `plugins." + std::string(service) + "`: " + std::string(reason);
}

}  // namespace dorvan::services
