// The shell on GTK 4 and WebKitGTK 6.0: one GtkApplication, the configured
// window with one webview, the local asset origin as a custom URI scheme, and
// the page bridge as user messages from the application's web process module
// (shell/gtk/web_process_bridge.h).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/entropy.h"
#include "shell/asset_protocol.h"
#include "shell/core_plugins.h"
#include "shell/events.h"
#include "shell/gtk/file_drop_gtk.h"
#include "shell/gtk/placeholder_gtk.h"
#include "shell/gtk/recovery_gtk.h"
#include "shell/gtk/test_hooks.h"
#include "shell/gtk/web_process_bridge.h"
#include "shell/navigation_policy.h"
#include "shell/page_message.h"
#include "shell/shell.h"

namespace dorvan::shell {
extern const std::string_view k_bridge_js;
}  // namespace dorvan::shell

namespace dorvan::shell::gtk {
namespace {

using json = nlohmann::json;

// Channel messages above this size are fetched by the page instead of being
// written into a script.
constexpr std::size_t k_inline_channel_limit = 8192;

auto base64(const bytes& data) -> std::string {
  gchar* text = g_base64_encode(data.data(), data.size());
  std::string out(text);
  g_free(text);
  return out;
}

auto json_string(std::string_view s) -> std::string {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A fresh mark for one of the shell's own loads: 128 random bits as hex.
auto fresh_mark() -> std::string {
  std::array<std::byte, 16> raw{};
  platform::system_entropy().fill(raw);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string mark;
  for (const auto b : raw) {
    mark += k_hex[static_cast<unsigned>(b) >> 4];
    mark += k_hex[static_cast<unsigned>(b) & 0xF];
  }
  return mark;
}

class gtk_window final : public window_handle {
 public:
  gtk_window(std::string label, GtkWindow* window, WebKitWebView* view, std::string_view http_base)
      : m_label(std::move(label)), m_window(window), m_view(view), m_gate(http_base) {}

  auto label() const -> std::string override { return m_label; }
  auto inner_size() const -> size override {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_view));
    return {gtk_widget_get_width(GTK_WIDGET(m_view)) * scale, gtk_widget_get_height(GTK_WIDGET(m_view)) * scale};
  }
  auto outer_size() const -> size override {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return {gtk_widget_get_width(GTK_WIDGET(m_window)) * scale, gtk_widget_get_height(GTK_WIDGET(m_window)) * scale};
  }
  auto scale_factor() const -> double override { return gtk_widget_get_scale_factor(GTK_WIDGET(m_window)); }
  auto title() const -> std::string override {
    const char* t = gtk_window_get_title(m_window);
    return t != nullptr ? t : "";
  }
  auto is_focused() const -> bool override { return gtk_window_is_active(m_window); }
  auto is_fullscreen() const -> bool override { return gtk_window_is_fullscreen(m_window); }
  auto is_maximized() const -> bool override { return gtk_window_is_maximized(m_window); }
  auto is_minimized() const -> bool override {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
    return surface != nullptr && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  }
  auto is_visible() const -> bool override { return gtk_widget_get_visible(GTK_WIDGET(m_window)); }
  auto is_resizable() const -> bool override { return gtk_window_get_resizable(m_window); }
  auto is_decorated() const -> bool override { return gtk_window_get_decorated(m_window); }
  auto is_enabled() const -> bool override { return gtk_widget_get_sensitive(GTK_WIDGET(m_window)); }
  auto is_always_on_top() const -> bool override { return false; }
  auto theme() const -> std::string override {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(m_window))
      gtk_window_unmaximize(m_window);
    else
      gtk_window_maximize(m_window);
  }
  void toggle_devtools() override {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_view);
    if (inspector != nullptr) webkit_web_inspector_show(inspector);
  }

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
constexpr std::size_t k_waiting_budget = 64 * 1024 * 1024;
constexpr std::size_t k_call_bookkeeping = 1024;

// Keeps the web process's message of one call alive until it is answered;
// must be released on the main thread.
struct pending_reply {
  WebKitUserMessage* message;
  waiting_budget::ticket waiting;  // this call's share of what waiting calls hold
  ~pending_reply() { g_object_unref(message); }
};

class gtk_shell final : public app_handle {
 public:
  gtk_shell(builder b, shell_inputs inputs)
      : m_builder(std::move(b)), m_inputs(std::move(inputs)), m_main_thread(std::this_thread::get_id()) {
    m_state = m_builder.state;
  }

  auto run() -> std::expected<int, std::string>;

  // app_handle
  auto config() const -> const app_config& override { return m_inputs.config; }
  auto tasks() -> task_pool& override { return m_tasks; }
  auto resources(std::string_view label) -> std::shared_ptr<resource_table> override {
    std::lock_guard lock(m_tables_mutex);
    auto& table = m_tables[std::string(label)];
    if (!table) table = std::make_shared<resource_table>();
    return table;
  }
  void emit(std::string_view event, const json& payload, const event_target& to) override {
    const auto labels = m_events.webviews_for(event, to.label);
    if (labels.empty()) return;
    std::string script = "window.__DORVAN_INTERNALS__.__event(" + json_string(event) + "," +
                         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    for (const auto& label : labels) evaluate(label, script);
  }
  void post_to_channel(std::string_view label, std::uint32_t channel, const json& message) override {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::uint64_t index = 0;
    {
      std::lock_guard lock(m_channel_mutex);
      index = m_channel_index[{std::string(label), channel}]++;
    }
    std::string script;
    if (text.size() > k_inline_channel_limit) {
      const auto id = m_channels.put(std::move(text));
      script = "window.__DORVAN_INTERNALS__.__channelFetch(" + std::to_string(channel) + "," + std::to_string(index) +
               "," + std::to_string(id) + ")";
    } else {
      script = "window.__DORVAN_INTERNALS__.__channel(" + std::to_string(channel) + "," + std::to_string(index) + "," +
               text + ")";
    }
    evaluate(std::string(label), std::move(script));
  }
  auto window(std::string_view label) -> window_handle* override {
    const auto it = m_windows.find(std::string(label));
    return it == m_windows.end() ? nullptr : it->second.get();
  }
  auto window_labels() const -> std::vector<std::string> override {
    std::vector<std::string> out;
    for (const auto& [label, w] : m_windows) out.push_back(label);
    return out;
  }
  void run_on_main(std::function<void()> work) override {
    bool schedule = false;
    {
      std::lock_guard lock(m_queue_mutex);
      // Once the event loop has ended nothing runs on the main thread again;
      // the work is kept only to be released there, after the tasks stopped.
      schedule = m_queue.empty() && !m_loop_ended;
      m_queue.push_back(std::move(work));
    }
    if (!schedule) return;
    // On the main thread the work may run in place; from another thread it
    // waits for the loop, even when that thread finds the loop's context
    // free (as it is once the loop has ended).
    if (std::this_thread::get_id() == m_main_thread)
      g_main_context_invoke(nullptr, &gtk_shell::drain_queue, this);
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, &gtk_shell::drain_queue, this, nullptr);
  }
  void exit(int code) override {
    run_on_main([this, code] {
      m_exit_code = code;
      g_application_quit(G_APPLICATION(m_app));
    });
  }

 private:
  static auto drain_queue(gpointer self) -> gboolean {
    auto* shell = static_cast<gtk_shell*>(self);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(shell->m_queue_mutex);
      if (shell->m_loop_ended) return G_SOURCE_REMOVE;
      work.swap(shell->m_queue);
    }
    for (auto& w : work) w();
    return G_SOURCE_REMOVE;
  }

  auto window_of(WebKitWebView* view) -> gtk_window* {
    for (const auto& [label, w] : m_windows) {
      if (w->view() == view) return w.get();
    }
    return nullptr;
  }

  void evaluate(std::string label, std::string script) {
    run_on_main([this, label = std::move(label), script = std::move(script)] {
      const auto it = m_windows.find(label);
      if (it == m_windows.end()) return;  // gone: delivery failures are ignored
      webkit_web_view_evaluate_javascript(it->second->view(), script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  static void on_activate(GtkApplication* app, gpointer self);
  void deliver_links(const std::vector<std::string>& urls);
  void present_windows(const std::string& activation_token);
  void take_links_after_start();
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static auto on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) -> gboolean;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static auto on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) -> gboolean;
  static auto on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) -> GtkWidget*;
  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* pair = static_cast<std::pair<gtk_shell*, std::string>*>(data);
    gtk_shell* shell = pair->first;
    shell->m_events.forget_webview(pair->second);
    shell->m_recovery.erase(pair->second);
    shell->m_windows.erase(pair->second);
    std::lock_guard lock(shell->m_tables_mutex);
    shell->m_tables.erase(pair->second);
  }

  auto start(GtkApplication* app) -> std::expected<void, std::string>;
  auto create_window(const window_config& config) -> std::expected<void, std::string>;
  void install_menu();
  void handle_call(const std::string& label, WebKitUserMessage* message);
  void send_reply(const std::shared_ptr<pending_reply>& pending, std::uint64_t id, answer a);

  builder m_builder;
  shell_inputs m_inputs;
  std::thread::id m_main_thread;
  GtkApplication* m_app = nullptr;
  WebKitWebContext* m_context = nullptr;
  WebKitNetworkSession* m_session = nullptr;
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

void gtk_shell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  // Only the request line is read: a request body (which the page controls)
  // is never touched.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
  // The local asset origin has no port; another port is another origin.
  const bool local_host = host != nullptr && k_asset_host == host && g_uri_get_port(parsed) == -1;
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);

  auto fail = [&](const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!local_host) return fail("asset not found: " + path);
  // A page of another origin that asks for a built-in asset (a script, an
  // image, a fetch) names itself in one of these; the local pages and the
  // window's own navigations pass.
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  for (const char* name : {"Origin", "Referer"}) {
    const char* requester = request_headers != nullptr ? soup_message_headers_get_one(request_headers, name) : nullptr;
    if (requester != nullptr && !is_local_requester(requester)) return fail("asset not found: " + path);
  }

  auto served = serve_asset(shell->m_inputs.assets, shell->m_inputs.config.csp, path, platform::system_entropy());
  if (!served) return fail(served.error());

  auto* body = new std::string(std::move(served->body));
  GBytes* data = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The built-in pages run as the window's top document only, and pages of
  // other origins cannot embed any built-in asset.
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-origin");
  if (served->content_security_policy) {
    std::string policy = std::move(*served->content_security_policy);
    if (policy.find("frame-ancestors") == std::string::npos) policy += "; frame-ancestors 'none'";
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

auto gtk_shell::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) -> gboolean {
  auto* shell = static_cast<gtk_shell*>(self);
  if (g_strcmp0(webkit_user_message_get_name(message), k_call_message) != 0) return FALSE;
  for (const auto& [label, window] : shell->m_windows) {
    if (window->view() != view) continue;
    try {
      shell->handle_call(label, message);
    } catch (...) {
      std::fprintf(stderr, "page call dropped: internal error\n");
    }
    return TRUE;
  }
  return FALSE;
}

void gtk_shell::handle_call(const std::string& label, WebKitUserMessage* message_in) {
  // From the web process module: the frame's facts as the engine knows them,
  // and the call's text as the page sent it.
  call_origin origin{.window_label = label, .webview_label = label, .page_url = {}};
  parsed_message message =
      std::unexpected(unusable_message{.id = {}, .invoke_key = {}, .reason = "the bridge message has no call"});
  std::size_t weight = k_call_bookkeeping;
  GVariant* params = webkit_user_message_get_parameters(message_in);
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(k_call_type))) {
    gboolean top = FALSE;
    const char* frame_origin = nullptr;
    const char* location = nullptr;
    GVariant* call = nullptr;
    g_variant_get(params, "(b&s&s@ay)", &top, &frame_origin, &location, &call);
    // The text's bytes as they arrived, read in place: the web process adds
    // no terminator, so a final NUL byte is the page's own U+0000.
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(call, &length, 1));
    origin.page_url = location;
    origin.sub_frame = !top;
    origin.opaque_origin = std::string_view(frame_origin) == "null";
    message = parse_page_message(std::string_view(data != nullptr ? data : "", length));
    weight += length;
    g_variant_unref(call);
  }

  std::optional<std::string> unusable;
  // Past the budget a call is still answered, but keeps nothing of its own.
  auto ticket = message ? m_waiting.admit(weight) : std::nullopt;
  if (message && !ticket) {
    message = std::unexpected(unusable_message{.id = message->id,
                                               .invoke_key = std::move(message->invoke_key),
                                               .reason = "too many calls are waiting for an answer"});
  }
  if (!message) {
    // Answered at once, and not counted.
    if (!message.error().id) {
      std::fprintf(stderr, "page call dropped: %s\n", message.error().reason.c_str());
      return;
    }
    unusable = std::move(message.error().reason);
    message = page_message{.id = *message.error().id,
                           .command = {},
                           .invoke_key = message.error().invoke_key.value_or(""),
                           .args = json::object()};
  }

  const auto id = message->id;
  invoke call{
      .command = std::move(message->command),
      .args = std::move(message->args),
      .invoke_key = std::move(message->invoke_key),
      .origin = std::move(origin),
      .reply = responder([](answer) {}),
      .unusable = std::move(unusable),
  };

  auto pending = std::shared_ptr<pending_reply>(
      new pending_reply{WEBKIT_USER_MESSAGE(g_object_ref(message_in)), ticket.value_or(nullptr)},
      [this](pending_reply* p) {
        // The reply objects belong to the main thread.
        if (std::this_thread::get_id() == m_main_thread)
          delete p;
        else
          run_on_main([p] { delete p; });
      });
  call.reply = responder([this, pending, id](answer a) { send_reply(pending, id, std::move(a)); });
  m_router->dispatch(*this, std::move(call));
}

void gtk_shell::send_reply(const std::shared_ptr<pending_reply>& pending, std::uint64_t id, answer a) {
  std::string text = "{\"id\":" + std::to_string(id);
  switch (a.kind) {
    case answer::kind::json:
      text += ",\"ok\":true,\"value\":" + a.text + "}";
      break;
    case answer::kind::bytes:
      text += ",\"ok\":true,\"bytes\":\"" + base64(a.data) + "\"}";
      break;
    case answer::kind::error:
      text += ",\"ok\":false,\"error\":" + json_string(a.text) + "}";
      break;
  }
  auto deliver = [pending, text = std::move(text)]() mutable {
    // The answer's bytes go as they are, owned by the reply until it is sent.
    auto* owned = new std::string(std::move(text));
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    webkit_user_message_send_reply(pending->message, webkit_user_message_new(k_answer_message, bytes));
  };
  if (std::this_thread::get_id() == m_main_thread)
    deliver();
  else
    run_on_main(std::move(deliver));
}

namespace {

void refuse(WebKitPolicyDecision* decision, std::string_view reason, const char* uri) {
  webkit_policy_decision_ignore(decision);
  const std::string line = refusal_line(reason, uri != nullptr ? uri : "");
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Navigations are judged by the window's gate before any request is made
// (see shell/navigation_policy.h); the answer for the top document once it
// arrives. A frame's document from the local asset origin is refused unless
// it is the window's top document: there it would run with the local pages'
// grants inside a page that chose to embed it.
auto gtk_shell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) -> gboolean {
  gtk_window* window = static_cast<gtk_shell*>(self)->window_of(view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const navigation_attempt attempt{.target = uri != nullptr ? uri : "",
                                     .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                     .redirect = webkit_navigation_action_is_redirect(action) != FALSE};
    std::optional<std::string_view> refusal =
        window != nullptr ? window->gate().check(attempt) : std::optional<std::string_view>("no window");
    if (!refusal) return FALSE;
    refuse(decision, *refusal, uri);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
    std::optional<std::string_view> refusal = window != nullptr
                                                  ? window->gate().check_top_document(uri != nullptr ? uri : "")
                                                  : std::optional<std::string_view>("no window");
    if (!refusal) return FALSE;
    refuse(decision, *refusal, uri);
    return TRUE;
  }
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  const char* scheme = parsed != nullptr ? g_uri_get_scheme(parsed) : nullptr;
  const bool local = scheme != nullptr && g_ascii_strcasecmp(scheme, std::string(k_asset_scheme).c_str()) == 0;
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!local) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The shell opens no second window for a page (window.open, links aimed at a
// new window): the request is dropped, and one for the local scheme is
// reported as refused.
auto gtk_shell::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  gtk_window* window = static_cast<gtk_shell*>(self)->window_of(view);
  const navigation_attempt attempt{.target = uri != nullptr ? uri : "", .new_window = true, .redirect = false};
  if (const auto refusal = window != nullptr ? window->gate().check(attempt) : std::nullopt) {
    const std::string line = refusal_line(*refusal, attempt.target);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return nullptr;
}

void gtk_shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (gtk_window* window = shell->window_of(view)) window->gate().committed(uri != nullptr ? uri : "");
    // Off the local pages, the placeholder has nothing left to stand in for.
    const std::string prefix = std::string(k_asset_scheme) + ":";
    if (uri != nullptr && g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size()) != 0) retire_placeholder(view);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  on_load_finished(view, G_APPLICATION(shell->m_app));
}

// The window actions that the standard menu's Window items name.
void add_window_actions(GtkWindow* window) {
  GSimpleAction* minimize = g_simple_action_new("minimize", nullptr);
  g_signal_connect_swapped(minimize, "activate", G_CALLBACK(gtk_window_minimize), window);
  GSimpleAction* zoom = g_simple_action_new("toggle-maximize", nullptr);
  g_signal_connect_swapped(zoom, "activate", G_CALLBACK(+[](GtkWindow* w) {
                             if (gtk_window_is_maximized(w))
                               gtk_window_unmaximize(w);
                             else
                               gtk_window_maximize(w);
                           }),
                           window);
  for (GSimpleAction* action : {minimize, zoom}) {
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
  }
}

void gtk_shell::install_menu() {
  // The standard application menu: shown where the desktop exports menus,
  // and its accelerators work everywhere.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit), m_app);
  g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(m_app, "app.quit", quit_accels);

  GMenu* menubar = g_menu_new();
  GMenu* app_menu = g_menu_new();
  g_menu_append(app_menu, "Quit", "app.quit");
  g_menu_append_submenu(menubar, m_inputs.config.product_name.data(), G_MENU_MODEL(app_menu));
  GMenu* window_menu = g_menu_new();
  g_menu_append(window_menu, "Minimize", "win.minimize");
  g_menu_append(window_menu, "Zoom", "win.toggle-maximize");
  g_menu_append_submenu(menubar, "Window", G_MENU_MODEL(window_menu));
  gtk_application_set_menubar(m_app, G_MENU_MODEL(menubar));
  g_object_unref(window_menu);
  g_object_unref(app_menu);
  g_object_unref(menubar);
}

auto gtk_shell::create_window(const window_config& config) -> std::expected<void, std::string> {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(m_bridge_script, nullptr);
  for (const auto& s : m_plugin_scripts) add_script(s, nullptr);
  prepare_content(content);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "network-session",
                                            m_session, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);

  GtkWidget* window = gtk_application_window_new(m_app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  // The minimum inner size is the webview's size request.
  gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
  show_in_window(GTK_WINDOW(window), view);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  const std::string label(config.label);
  // Plain http pages only from the http development server the build loads
  // its pages from.
  const std::string_view http_base =
      g_str_has_prefix(m_inputs.page_base.c_str(), "http://") ? std::string_view(m_inputs.page_base) : "";
  const auto [entry, added] =
      m_windows.emplace(label, std::make_unique<gtk_window>(label, GTK_WINDOW(window), view, http_base));
  if (!added) return std::unexpected("two windows are labelled " + label);
  navigation_gate& gate = entry->second->gate();
  add_window_actions(GTK_WINDOW(window));
  if (config.drag_drop_enabled) {
    take_file_drops(window, GTK_WIDGET(view), [this, label](std::string_view event, const json& payload) {
      emit(event, payload, event_target::webview(label));
    });
  }
  m_recovery.emplace(
      label, std::make_unique<page_recovery>(
                 view, recovery_hooks{
                           .page_replaced =
                               [this, label] {
                                 if (m_builder.on_page_replaced) m_builder.on_page_replaced(*this, label);
                               },
                           .web_process_ended =
                               [this, label](std::string_view reason, std::string_view url) {
                                 if (m_builder.on_web_process_ended)
                                   m_builder.on_web_process_ended(*this, label, reason, url);
                               },
                           .mark_shell_load =
                               [&gate](std::string_view url) { return gate.mark_shell_load(url, fresh_mark()); },
                           .document_refusal = [&gate](std::string_view url) { return gate.check_top_document(url); },
                       }));
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroyed), new std::pair<gtk_shell*, std::string>(this, label),
      [](gpointer data, GClosure*) { delete static_cast<std::pair<gtk_shell*, std::string>*>(data); },
      G_CONNECT_DEFAULT);

  std::string url = m_inputs.page_base.empty() ? std::string(k_asset_scheme) + "://" + std::string(k_asset_host) + "/"
                                               : m_inputs.page_base;
  if (!url.ends_with('/')) url += '/';
  std::string_view page = config.url;
  while (page.starts_with('/')) page.remove_prefix(1);
  url += page;
  webkit_web_view_load_uri(view, gate.mark_shell_load(url, fresh_mark()).c_str());
  if (config.visible) gtk_window_present(GTK_WINDOW(window));
  return {};
}

auto gtk_shell::start(GtkApplication* app) -> std::expected<void, std::string> {
  m_app = app;
  install_menu();

  // The page bridge's web process module, from the application's own
  // folder; without it no page call could reach the shell.
  const auto module = m_inputs.web_process_dir / k_web_process_module_file;
  if (!m_inputs.web_process_dir.is_absolute() || !g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR))
    return std::unexpected("the web process module is missing: " + module.string());
  m_context = webkit_web_context_new();
  webkit_web_context_set_web_process_extensions_directory(m_context, m_inputs.web_process_dir.c_str());
  webkit_web_context_register_uri_scheme(m_context, std::string(k_asset_scheme).c_str(), on_asset_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(k_asset_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(k_asset_scheme).c_str());

  // A persistent profile, so that the loader's web storage survives restarts.
  if (m_inputs.data_dir.empty()) {
    m_session = webkit_network_session_new_ephemeral();
  } else {
    const auto data = (m_inputs.data_dir / "webview").string();
    const auto cache = (m_inputs.cache_dir / "webview").string();
    m_session = webkit_network_session_new(data.c_str(), cache.c_str());
  }
  prepare_network_session(m_session);

  std::string bridge(k_bridge_js);
  const std::string token = "__DORVAN_INVOKE_KEY__";
  bridge.replace(bridge.find(token), token.size(), json_string(m_inputs.invoke_key));
  m_bridge_script = std::move(bridge);

  // The shell's own services first, then the application's plugins in order.
  m_core_plugins = make_core_plugins(m_events, m_channels);
  std::vector<plugin*> all;
  for (auto& p : m_core_plugins) all.push_back(p.get());
  for (auto& p : m_builder.plugins) all.push_back(p.get());
  for (auto& p : m_builder.plugins) {
    const json* block = nullptr;
    json parsed;
    for (const auto& b : m_inputs.config.plugins) {
      if (b.name == p->name()) {
        parsed = json::parse(b.json);
        block = &parsed;
      }
    }
    if (auto ok = p->initialize(*this, block); !ok) return std::unexpected(ok.error());
    for (auto& s : p->init_scripts()) m_plugin_scripts.push_back(std::move(s));
  }
  m_router = m_inputs.make_router(std::move(all));

  for (const auto& w : m_inputs.config.windows) {
    if (auto ok = create_window(w); !ok) return ok;
  }
  if (m_builder.setup) {
    if (auto ok = m_builder.setup(*this); !ok) return ok;
  }
  return {};
}

void gtk_shell::on_activate(GtkApplication* app, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  if (shell->m_app != nullptr) {
    // A second activation (the desktop asking again) raises the window.
    shell->present_windows({});
    return;
  }
  if (auto ok = shell->start(app); !ok) {
    shell->m_start_error = ok.error();
    g_application_quit(G_APPLICATION(app));
    return;
  }
  shell->take_links_after_start();
}

void gtk_shell::present_windows(const std::string& activation_token) {
  for (const auto& [label, w] : m_windows) {
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(w->view())));
    if (!activation_token.empty()) gtk_window_set_startup_id(window, activation_token.c_str());
    gtk_window_present(window);
  }
}

void gtk_shell::deliver_links(const std::vector<std::string>& urls) {
  for (auto& p : m_builder.plugins) p->on_opened_urls(*this, urls);
}

// Links reach the plugins as the strings the start was given: the start's
// own first, from the event loop after what the start queued before them,
// then each later start's hand-over as it arrives.
void gtk_shell::take_links_after_start() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<gtk_shell*>(data);
        if (!shell->m_inputs.links.empty()) shell->deliver_links(shell->m_inputs.links);
        if (shell->m_inputs.receive_hand_overs) {
          shell->m_inputs.receive_hand_overs([shell](std::vector<std::string> links, std::string token) {
            shell->present_windows(token);
            if (!links.empty()) shell->deliver_links(links);
          });
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

auto gtk_shell::run() -> std::expected<int, std::string> {
  // X11 takes the window class from the program name; the desktop entry
  // matches windows to it by the application id.
  g_set_prgname(std::string(m_inputs.config.identifier).c_str());
  if (!gtk_init_check()) return std::unexpected("cannot open a display");
  // The application object is not the single-instance layer: the start
  // decided that before the shell runs (app/handover.h), and later starts'
  // links come through receive_hand_overs, never through its file objects.
  GtkApplication* app = gtk_application_new(std::string(m_inputs.config.identifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
  // A termination request (logout, `kill`) quits like the Quit item: the
  // webview's processes close in order and the web storage reaches the disk.
  const auto quit_on_signal = +[](gpointer a) -> gboolean {
    g_application_quit(G_APPLICATION(a));
    return G_SOURCE_CONTINUE;
  };
  const guint term_source = g_unix_signal_add(SIGTERM, quit_on_signal, app);
  const guint int_source = g_unix_signal_add(SIGINT, quit_on_signal, app);
  const guint hup_source = g_unix_signal_add(SIGHUP, quit_on_signal, app);
  // The application object sees none of the command line.
  std::string arg0 = "dorvan-builder";
  std::vector<char*> argv{arg0.data(), nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, argv.data());
  g_source_remove(term_source);
  g_source_remove(int_source);
  g_source_remove(hup_source);
  // The loop has ended: main-thread work queued by tasks will never run, and
  // the tasks stop before the windows, tables and plugins they use are
  // destroyed (a task waiting on the network, on an install or on the main
  // thread ends at once). What they queued is released here, on the main
  // thread, where the replies it holds belong.
  {
    std::lock_guard lock(m_queue_mutex);
    m_loop_ended = true;
  }
  m_tasks.stop();
  std::deque<std::function<void()>> never_run;
  {
    std::lock_guard lock(m_queue_mutex);
    never_run.swap(m_queue);
  }
  never_run.clear();
  m_recovery.clear();
  m_windows.clear();
  m_router.reset();
  GDBusConnection* bus = g_application_get_is_registered(G_APPLICATION(app))
                             ? g_application_get_dbus_connection(G_APPLICATION(app))
                             : nullptr;
  if (bus != nullptr) g_object_ref(bus);
  g_object_unref(app);
  // Give up the instance's bus name now, so that a process started for a
  // restart becomes the running instance instead of handing over to us.
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (m_session != nullptr) g_object_unref(m_session);
  if (m_context != nullptr) g_object_unref(m_context);
  if (m_start_error) return std::unexpected(*m_start_error);
  return status != 0 ? status : m_exit_code;
}

}  // namespace
}  // namespace dorvan::shell::gtk

namespace dorvan::shell {

auto run_shell(builder b, shell_inputs inputs) -> std::expected<int, std::string> {
  gtk::gtk_shell shell(std::move(b), std::move(inputs));
  return shell.run();
}

}  // namespace dorvan::shell
