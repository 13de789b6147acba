#include <memory>

#include "services/service_plugin.h"

namespace dorvan::services::web_auth {

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<service_plugin>("web-auth");
}

}  // namespace dorvan::services::web_auth
