#pragma once
// The shell on GTK 4 and WebKitGTK 6.0, private to src/shell/gtk: one
// GtkApplication, the configured windows with one webview each, the local
// asset origin as a custom URI scheme, and the page bridge as user messages
// from the application's web process module (web_process_bridge.h).
//
// shell_gtk.cpp        the application, its event loop, events and channels
// window_gtk.cpp       a window, its webview and the application menu
// asset_protocol_gtk.cpp   the local asset origin (shell/asset_protocol.h)
// page_message_gtk.cpp     page calls in, their answers out (shell/page_message.h)
// navigation_policy_gtk.cpp  the navigation rule (shell/navigation_policy.h)

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/core_plugins.h"
#include "shell/events.h"
#include "shell/gtk/gobject_gtk.h"
#include "shell/gtk/recovery_gtk.h"
#include "shell/navigation_policy.h"
#include "shell/page_message.h"
#include "shell/shell.h"

namespace dorvan::shell {
extern const std::string_view k_bridge_js;
}  // namespace dorvan::shell

namespace dorvan::shell::gtk {

// A fresh mark for one of the shell's own loads: 128 random bits as hex.
auto fresh_mark() -> std::string;

// One window and its webview. Main thread only.
class gtk_window final : public window_handle {
 public:
  gtk_window(std::string label, GtkWindow* window, WebKitWebView* view, std::string_view http_base)
      : m_label(std::move(label)), m_window(window), m_view(view), m_gate(http_base) {}

  auto label() const -> std::string override { return m_label; }
  auto inner_size() const -> size override;
  auto outer_size() const -> size override;
  auto scale_factor() const -> double override;
  auto title() const -> std::string override;
  auto is_focused() const -> bool override;
  auto is_fullscreen() const -> bool override;
  auto is_maximized() const -> bool override;
  auto is_minimized() const -> bool override;
  auto is_visible() const -> bool override;
  auto is_resizable() const -> bool override;
  auto is_decorated() const -> bool override;
  auto is_enabled() const -> bool override;
  auto is_always_on_top() const -> bool override { return false; }
  auto theme() const -> std::string override;
  void toggle_maximize() override;
  void toggle_devtools() override;

  auto view() const -> WebKitWebView* { return m_view; }
  auto gate() -> navigation_gate& { return m_gate; }

 private:
  std::string m_label;
  GtkWindow* m_window;
  WebKitWebView* m_view;
  navigation_gate m_gate;
};

// Calls that wait for their answer (commands run as tasks) keep what the page
// sent until then: together they hold at most this many bytes, counting each
// call's text and a share for its bookkeeping.
inline constexpr std::size_t k_waiting_budget = 64 * 1024 * 1024;
inline constexpr std::size_t k_call_bookkeeping = 1024;

// Keeps the web process's message of one call alive until it is answered;
// must be released on the main thread.
struct pending_reply {
  owned<WebKitUserMessage> message;
  waiting_budget::ticket waiting;  // this call's share of what waiting calls hold
};

class gtk_shell final : public app_handle {
 public:
  gtk_shell(builder b, shell_inputs inputs);

  auto run() -> std::expected<int, std::string>;

  // app_handle
  auto config() const -> const app_config& override { return m_inputs.config; }
  auto tasks() -> task_pool& override { return m_tasks; }
  auto resources(std::string_view label) -> std::shared_ptr<resource_table> override;
  void emit(std::string_view event, const nlohmann::json& payload, const event_target& to) override;
  void post_to_channel(std::string_view label, std::uint32_t channel, const nlohmann::json& message) override;
  auto window(std::string_view label) -> window_handle* override;
  auto window_labels() const -> std::vector<std::string> override;
  void run_on_main(std::function<void()> work) override;
  void exit(int code) override;

 private:
  static auto drain_queue(gpointer self) -> gboolean;
  auto window_of(WebKitWebView* view) -> gtk_window*;
  void evaluate(std::string label, std::string script);

  // shell_gtk.cpp
  static void on_activate(GtkApplication* app, gpointer self);
  auto start(GtkApplication* app) -> std::expected<void, std::string>;
  void deliver_links(const std::vector<std::string>& urls);
  void present_windows(const std::string& activation_token);
  void take_links_after_start();
  // Once the webview's objects are released: waits for its processes to end,
  // killing what has not ended after a while.
  void end_webview_processes();

  // asset_protocol_gtk.cpp
  void register_asset_scheme();
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);

  // page_message_gtk.cpp
  // Has the web process module of the page bridge loaded into the web
  // processes of `context`; an error when it is not in its place.
  auto load_page_bridge_module(WebKitWebContext* context) -> std::expected<void, std::string>;
  // Takes the page calls that the module sends from `view`'s pages.
  void take_page_messages(WebKitWebView* view);
  static auto on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) -> gboolean;
  void handle_call(const std::string& label, WebKitUserMessage* message);
  void send_reply(const std::shared_ptr<pending_reply>& pending, std::uint64_t id, answer a);

  // navigation_policy_gtk.cpp
  void apply_navigation_policy(WebKitWebView* view);
  static auto on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) -> gboolean;
  static auto on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) -> GtkWidget*;

  // window_gtk.cpp
  void install_menu();
  auto create_window(const window_config& config) -> std::expected<void, std::string>;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer data);

  builder m_builder;
  shell_inputs m_inputs;
  std::thread::id m_main_thread;
  GtkApplication* m_app = nullptr;
  owned<WebKitWebContext> m_context;
  owned<WebKitNetworkSession> m_session;
  std::vector<std::unique_ptr<plugin>> m_core_plugins;
  std::unique_ptr<call_router> m_router;
  std::map<std::string, std::unique_ptr<gtk_window>> m_windows;
  std::map<std::string, std::unique_ptr<page_recovery>> m_recovery;
  std::string m_bridge_script;
  std::vector<std::string> m_plugin_scripts;
  std::optional<std::string> m_start_error;
  int m_exit_code = 0;

  event_registry m_events;
  channel_store m_channels;
  std::mutex m_tables_mutex;
  std::map<std::string, std::shared_ptr<resource_table>> m_tables;
  std::mutex m_channel_mutex;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> m_channel_index;
  waiting_budget m_waiting{k_waiting_budget};  // main thread only
  std::mutex m_queue_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_loop_ended = false;
  // Last, so that it is stopped first: its tasks use the members above.
  task_pool m_tasks;
};

}  // namespace dorvan::shell::gtk
