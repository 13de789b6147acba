#include "app/handover.h"

#include "services/crash/crash_handler.h"
#include "services/deep_link/deep_link.h"
#include "shell/config.h"

namespace dorvan {

auto hand_over_to_running_instance(const std::vector<std::string>& arguments) -> bool {
  // Kept for the life of the process: its connection is the one the shell
  // registers the application over.
  static const auto bus = platform::make_session_instance_bus();
  return hand_over_to_running_instance(*bus, generated::built_in_config().identifier, arguments);
}

auto hand_over_to_running_instance(platform::instance_bus& bus, std::string_view id,
                                   const std::vector<std::string>& arguments) -> bool {
  // The crash reporter serves the process that started it, whatever runs.
  for (const auto& argument : arguments) {
    if (argument.starts_with(services::crash::k_crash_reporter_argument)) return false;
  }
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (services::deep_link::is_link_argument(argument)) links.push_back(argument);
  }
  return bus.hand_over(id, links);
}

}  // namespace dorvan
