#pragma once
// Signed in-place updates from the update service.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/service_plugin.h"

namespace dorvan::services::updater {

struct config {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// Reads the `updater` block: {"endpoints": [string, ...], "pubkey": string}.
auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string>;

auto make_plugin() -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::updater
