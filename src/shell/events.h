#pragma once
// Page-side event subscriptions, per webview. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::shell {

inline constexpr std::string_view k_event_name_message =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

auto is_valid_event_name(std::string_view name) -> bool;

// What one webview's subscriptions may hold together, in bytes (their names,
// targets and records), whatever its pages ask for.
inline constexpr std::size_t k_listener_budget = 256 * 1024;
inline constexpr std::string_view k_too_many_listeners_message = "too many event listeners in this webview";

class event_registry {
 public:
  struct listener {
    std::string webview;
    std::string event;
    std::optional<std::string> target;  // only events emitted to this label, or to all
    std::uint32_t id;
  };

  // Subscribes; a subscription of the same webview, event and id is
  // replaced (a reloaded page counts its handlers from 1 again). Returns
  // false, and keeps nothing, when the webview's subscriptions would exceed
  // k_listener_budget.
  auto listen(std::string webview, std::string event, std::optional<std::string> target, std::uint32_t id) -> bool;
  void unlisten(std::string_view webview, std::string_view event, std::uint32_t id);
  void forget_webview(std::string_view webview);
  // The webviews with at least one listener for `event` that an emit to
  // `to` (all when empty) reaches.
  auto webviews_for(std::string_view event, const std::optional<std::string>& to) const -> std::vector<std::string>;

 private:
  mutable std::mutex m_mutex;
  std::vector<listener> m_listeners;
};

}  // namespace dorvan::shell
