#include "services/deep_link/deep_link.h"

namespace dorvan::services::deep_link {
namespace {

class plugin final : public service_plugin {
 public:
  plugin() : service_plugin("deep-link") {}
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
  auto fail = [](std::string reason) { return std::unexpected(config_block_error("deep-link", reason)); };
  if (block == nullptr) return fail("missing");
  if (!block->is_object()) return fail("invalid type: expected a map");
  config out;
  const auto desktop = block->find("desktop");
  if (desktop == block->end()) return fail("missing field `desktop`");
  if (!desktop->is_object()) return fail("invalid type for `desktop`: expected a map");
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return fail("missing field `desktop.schemes`");
  if (!schemes->is_array()) return fail("invalid type for `desktop.schemes`: expected a sequence");
  for (const auto& s : *schemes) {
    if (!s.is_string()) return fail("invalid type in `desktop.schemes`: expected a string");
    out.desktop_schemes.push_back(s.get<std::string>());
  }
  return out;
}

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>();
}

}  // namespace dorvan::services::deep_link
