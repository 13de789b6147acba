#pragma once
// What commands and plugins see of the running shell: the configuration, the
// managed state, the task pool, events, channels, resource tables and the
// windows. Implemented by the platform shell (src/shell/gtk for Linux).

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/config.h"
#include "shell/ipc.h"
#include "shell/resource_table.h"
#include "shell/task_pool.h"

namespace dorvan::shell {

struct size {
  int width;
  int height;
};

// Queries of one window and its webview. Main thread only.
class window_handle {
 public:
  virtual ~window_handle() = default;
  virtual auto label() const -> std::string = 0;
  virtual auto inner_size() const -> size = 0;  // physical pixels
  virtual auto outer_size() const -> size = 0;  // physical pixels
  virtual auto scale_factor() const -> double = 0;
  virtual auto title() const -> std::string = 0;
  virtual auto is_focused() const -> bool = 0;
  virtual auto is_fullscreen() const -> bool = 0;
  virtual auto is_maximized() const -> bool = 0;
  virtual auto is_minimized() const -> bool = 0;
  virtual auto is_visible() const -> bool = 0;
  virtual auto is_resizable() const -> bool = 0;
  virtual auto is_decorated() const -> bool = 0;
  virtual auto is_enabled() const -> bool = 0;
  virtual auto is_always_on_top() const -> bool = 0;
  virtual auto theme() const -> std::string = 0;  // "light" or "dark"
  virtual void toggle_maximize() = 0;
  virtual void toggle_devtools() = 0;
};

// Who receives an emitted event: every webview, or the one with this label.
struct event_target {
  std::optional<std::string> label;
  static auto any() -> event_target { return {}; }
  static auto webview(std::string l) -> event_target { return {std::move(l)}; }
};

class app_handle {
 public:
  virtual ~app_handle() = default;

  virtual auto config() const -> const app_config& = 0;
  virtual auto tasks() -> task_pool& = 0;
  // Thread-safe.
  virtual auto resources(std::string_view webview_label) -> resource_table& = 0;
  // Thread-safe: delivery happens on the main thread; a webview that cannot
  // take the event (for example one being destroyed) is skipped.
  virtual void emit(std::string_view event, const nlohmann::json& payload, const event_target& to) = 0;
  // Thread-safe: posts one message to a page-side channel; messages of one
  // channel arrive in the order they were posted.
  virtual void post_to_channel(std::string_view webview_label, std::uint32_t channel_id,
                               const nlohmann::json& message) = 0;
  // Main thread only; null when no window has that label.
  virtual auto window(std::string_view label) -> window_handle* = 0;
  virtual auto window_labels() const -> std::vector<std::string> = 0;
  // Thread-safe.
  virtual void run_on_main(std::function<void()> work) = 0;
  // Thread-safe: ends the event loop with this exit code.
  virtual void exit(int code) = 0;

  // Managed state, registered by type when the shell was built.
  template <class T>
  auto state() const -> T* {
    const auto it = m_state.find(std::type_index(typeid(T)));
    return it == m_state.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 protected:
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
};

// A named service with commands under "plugin:<name>|<command>".
class plugin {
 public:
  virtual ~plugin() = default;
  virtual auto name() const -> std::string_view = 0;
  // Called once, in registration order, with the service's configuration block.
  virtual auto initialize(app_handle&, const nlohmann::json* /*block*/) -> std::expected<void, std::string> {
    return {};
  }
  // Scripts added to every page the window loads, before page script runs.
  virtual auto init_scripts() const -> std::vector<std::string> { return {}; }
  // Runs or schedules the command and returns true, or returns false without
  // answering when the command is unknown to this plugin. Main thread.
  virtual auto handle(app_handle& app, invoke& call) -> bool = 0;
  // Links that the desktop opened with the application, in the order given,
  // one call per request. Main thread, once the event loop runs.
  virtual void on_opened_urls(app_handle&, const std::vector<std::string>& /*urls*/) {}
};

using command_handler = std::function<bool(app_handle&, invoke&)>;

struct builder {
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
  std::function<std::expected<void, std::string>(app_handle&)> setup;
  std::vector<std::unique_ptr<plugin>> plugins;
  command_handler handler;
  // Main thread. The shell is about to put its own page in place of the page
  // of window `label` (the hosted origin out of reach, or its web process
  // gone): what that page held for the player, such as a locked cursor, must
  // be let go, or the player could not reach the shell's page.
  std::function<void(app_handle&, std::string_view label)> on_page_replaced;
  // Main thread. The web process of window `label` ended without the shell
  // asking; `reason` is "crashed" or "memory-limit", `url` the page it held.
  std::function<void(app_handle&, std::string_view label, std::string_view reason, std::string_view url)>
      on_web_process_ended;

  template <class T>
  auto manage(std::shared_ptr<T> value) -> builder& {
    state[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
    return *this;
  }
};

}  // namespace dorvan::shell
