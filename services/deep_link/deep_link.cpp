#include "services/deep_link/deep_link.h"

#include <mutex>
#include <optional>

#include "shell/args.h"
#include "url/url.h"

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

  auto handle(shell::app_handle& app, shell::invoke& call) -> bool override {
    if (call.command == "get_current") {
      app.tasks().spawn([this, reply = call.reply] {
        std::optional<std::vector<std::string>> current;
        {
          std::lock_guard lock(m_mutex);
          current = m_current;
        }
        reply.resolve(current ? nlohmann::json(*current) : nlohmann::json(nullptr));
      });
      return true;
    }
    if (call.command == "is_registered" || call.command == "register" || call.command == "unregister") {
      auto protocol = shell::string_arg(call, "protocol");
      app.tasks().spawn([reply = call.reply, protocol = std::move(protocol)] {
        reply.reject(protocol ? std::string(k_unsupported_platform) : protocol.error());
      });
      return true;
    }
    return false;
  }

  // The event first, then the list: a page that answers the event with
  // get_current (which reaches the main thread only after this returns)
  // reads exactly the event's URLs.
  void on_opened_urls(shell::app_handle& app, const std::vector<std::string>& urls) override {
    std::vector<std::string> serialized;
    for (const auto& text : urls) {
      if (auto parsed = url::url::parse(text)) serialized.emplace_back(parsed->href());
    }
    app.emit(k_new_url_event, nlohmann::json(serialized), shell::event_target::any());
    std::lock_guard lock(m_mutex);
    m_current = std::move(serialized);
  }

 private:
  config m_config;
  std::mutex m_mutex;
  std::optional<std::vector<std::string>> m_current;  // absent until the first link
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
