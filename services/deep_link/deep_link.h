#pragma once
// Links of the application's own URL schemes, delivered to the page.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/service_plugin.h"

namespace dorvan::services::deep_link {

struct config {
  std::vector<std::string> desktop_schemes;
};

// Reads the `deep-link` block: {"desktop": {"schemes": [string, ...]}}.
auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string>;

auto make_plugin() -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::deep_link
