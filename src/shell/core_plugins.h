#pragma once
// The shell's own services (paths, events, windows, webviews, application,
// resources, images, menus, trays) and the channel-message fetch. Commands
// that mean nothing on this platform answer with a message that says so.

#include <memory>
#include <vector>

#include "shell/app.h"
#include "shell/events.h"

namespace dorvan::shell {

// Large channel messages wait here until the page fetches them. Thread-safe.
class channel_store {
 public:
  auto put(std::string message) -> std::uint64_t;
  auto take(std::uint64_t id) -> std::optional<std::string>;

 private:
  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, std::string> m_messages;
};

// Parses a channel argument, "__CHANNEL__:<id>".
auto parse_channel(const nlohmann::json& value) -> std::expected<std::uint32_t, std::string>;

auto make_core_plugins(event_registry& events, channel_store& channels) -> std::vector<std::unique_ptr<plugin>>;

}  // namespace dorvan::shell
