#include "services/updater/updater.h"

namespace dorvan::services::updater {
namespace {

class plugin final : public service_plugin {
 public:
  plugin() : service_plugin("updater") {}
  auto initialize(shell::app_handle&, const nlohmann::json* block) -> std::expected<void, std::string> override {
    auto parsed = parse_config(block);
    if (!parsed) return std::unexpected(parsed.error());
    m_config = std::move(*parsed);
    return {};
  }

 private:
  config m_config;
};

}  // namespace

auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string> {
  auto fail = [](std::string reason) { return std::unexpected(config_block_error("updater", reason)); };
  if (block == nullptr) return fail("missing");
  if (!block->is_object()) return fail("invalid type: expected a map");
  config out;
  const auto endpoints = block->find("endpoints");
  if (endpoints != block->end()) {
    if (!endpoints->is_array()) return fail("invalid type for `endpoints`: expected a sequence");
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return fail("invalid type in `endpoints`: expected a string");
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  const auto pubkey = block->find("pubkey");
  if (pubkey == block->end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return fail("invalid type for `pubkey`: expected a string");
  out.pubkey = pubkey->get<std::string>();
  return out;
}

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>();
}

}  // namespace dorvan::services::updater
