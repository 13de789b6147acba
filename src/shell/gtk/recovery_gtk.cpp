#include "shell/gtk/recovery_gtk.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/gtk/gobject_gtk.h"
#include "shell/navigation_policy.h"

namespace dorvan::shell::gtk {
namespace {

// The shell's own script world: page script never sees what runs there.
constexpr const char* k_recovery_world = "dorvan-recovery";
// The message by which the failure page asks for a retry. It carries nothing:
// the shell keeps the address to go back to.
constexpr const char* k_retry_handler = "dorvanRecovery";

auto is_web_address(const char* uri) -> bool {
  return uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

// Failures that are no fault of the origin (a load cancelled by another one,
// a navigation that a policy ignored, an address WebKit does not load) leave
// the window to WebKit.
auto classify(const GError* error, bool network_available) -> std::optional<failure_kind> {
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
      error->domain == WEBKIT_MEDIA_ERROR) {
    return std::nullopt;
  }
  if (error->domain == WEBKIT_NETWORK_ERROR &&
      (error->code == WEBKIT_NETWORK_ERROR_CANCELLED || error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
       error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)) {
    return std::nullopt;
  }
  if (error->domain == G_TLS_ERROR) return failure_kind::tls;
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) return failure_kind::timed_out;
  if (!network_available) return failure_kind::offline;
  return failure_kind::unreachable;
}

}  // namespace

page_recovery::page_recovery(WebKitWebView* view, recovery_hooks hooks)
    : m_view(WEBKIT_WEB_VIEW(g_object_ref(view))),
      m_content(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      m_hooks(std::move(hooks)),
      m_monitor(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))) {
  m_network_available = g_network_monitor_get_network_available(m_monitor);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(c_callback<&on_load_failed>::call), this);
  g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(c_callback<&on_tls_failed>::call), this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(c_callback<&on_decide_policy>::call), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(c_callback<&on_load_changed>::call), this);
  g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(c_callback<&on_terminated>::call), this);
  g_signal_connect(m_monitor, "network-changed", G_CALLBACK(c_callback<&on_network_changed>::call), this);
  const std::string signal = std::string("script-message-received::") + k_retry_handler;
  g_signal_connect(m_content, signal.c_str(), G_CALLBACK(c_callback<&on_retry_message>::call), this);
  webkit_user_content_manager_register_script_message_handler(m_content, k_retry_handler, nullptr);
}

page_recovery::~page_recovery() {
  g_signal_handlers_disconnect_by_data(m_view, this);
  g_signal_handlers_disconnect_by_data(m_monitor, this);
  g_signal_handlers_disconnect_by_data(m_content, this);
  webkit_user_content_manager_unregister_script_message_handler(m_content, k_retry_handler, nullptr);
  g_object_unref(m_content);
  g_object_unref(m_monitor);
  g_object_unref(m_view);
}

auto page_recovery::marked(const std::string& url) const -> std::string {
  return m_hooks.mark_shell_load ? m_hooks.mark_shell_load(url) : url;
}

auto page_recovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer self)
    -> gboolean {
  auto* r = static_cast<page_recovery*>(self);
  r->m_retrying = false;
  if (!is_web_address(uri) || error == nullptr) return FALSE;
  std::optional<failure_kind> kind;
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE && r->m_server_error_uri == uri) {
    kind = failure_kind::server_error;
  } else {
    kind = classify(error, r->m_network_available);
  }
  r->m_server_error_uri.clear();
  if (!kind) return FALSE;
  r->show_failure_page(uri, *kind);
  return TRUE;  // no error page of WebKit's
}

auto page_recovery::on_tls_failed(WebKitWebView*, const char* uri, GTlsCertificate*, GTlsCertificateFlags,
                                  gpointer self) -> gboolean {
  // The certificate is never allowed from here: the page offers no way past.
  auto* r = static_cast<page_recovery*>(self);
  r->m_retrying = false;
  if (!is_web_address(uri)) return FALSE;
  r->show_failure_page(uri, failure_kind::tls);
  return TRUE;
}

auto page_recovery::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) -> gboolean {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = webkit_uri_response_get_uri(response);
  if (!is_web_address(uri) || webkit_uri_response_get_status_code(response) < 500) return FALSE;
  // The load then fails with a policy error, which on_load_failed recognises.
  static_cast<page_recovery*>(self)->m_server_error_uri = uri;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void page_recovery::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* r = static_cast<page_recovery*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  r->m_process_gone = false;
  r->m_pending_failure.clear();
  r->m_retrying = false;
  // A document that the engine put on top without asking the navigation rule
  // (about:blank, which no answer precedes) gives way to the page before it:
  // the window never stays blank.
  if (const auto refusal = r->m_hooks.document_refusal ? r->m_hooks.document_refusal(url) : std::nullopt) {
    r->m_showing = false;
    if (r->m_last_allowed.empty()) {
      std::fprintf(stderr, "%s\n", refusal_line(*refusal, url).c_str());
      return;
    }
    std::fprintf(stderr, "%s\n", put_back_line(*refusal, url, r->m_last_allowed).c_str());
    if (r->m_hooks.page_replaced) r->m_hooks.page_replaced();
    r->shell_navigate(r->marked(r->m_last_allowed));
    return;
  }
  r->m_last_allowed = url;
  r->m_showing = is_failure_page(url);
  if (!r->m_showing) r->m_attempt = 0;
}

void page_recovery::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* r = static_cast<page_recovery*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the shell asked for it
  r->m_process_gone = true;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  if (r->m_hooks.web_process_ended) {
    r->m_hooks.web_process_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory-limit" : "crashed", url);
  }
  if (r->m_watch.on_ended(web_process_watch::clock::now()) == web_process_watch::action::reload) {
    // A page of the local origin comes back only as the shell's own load.
    const std::string again = r->marked(url);
    if (again == url)
      webkit_web_view_reload(view);
    else
      webkit_web_view_load_uri(view, again.c_str());
    return;
  }
  r->show_failure_page(is_failure_page(url) ? r->m_target : url, failure_kind::web_process);
}

void page_recovery::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
  auto* r = static_cast<page_recovery*>(self);
  const bool came_back = available && !r->m_network_available;
  r->m_network_available = available;
  if (came_back) r->retry();
}

void page_recovery::on_retry_message(WebKitUserContentManager*, JSCValue*, gpointer self) {
  // Any page could post this message; it means something only while the
  // failure page is the window's document, and it names no address.
  auto* r = static_cast<page_recovery*>(self);
  const char* uri = webkit_web_view_get_uri(r->m_view);
  if (uri != nullptr && is_failure_page(uri)) r->retry();
}

void page_recovery::retry() {
  if (!m_showing || m_retrying || m_target.empty()) return;
  m_retrying = true;
  shell_navigate(marked(m_target));
}

void page_recovery::show_failure_page(const std::string& target, failure_kind kind) {
  // WebKit may report one failure twice (a TLS failure, then the load failing).
  if (m_pending_failure == target) return;
  const auto url = failure_page_url(target, kind, m_attempt);
  if (!url) return;
  m_pending_failure = target;
  m_target = target;
  ++m_attempt;
  if (m_hooks.page_replaced) m_hooks.page_replaced();
  shell_navigate(marked(*url));
}

void page_recovery::shell_navigate(const std::string& url) {
  if (m_process_gone) {
    webkit_web_view_load_uri(m_view, url.c_str());
    return;
  }
  // The document in the view takes the player on with location.replace, so
  // the failure page and each retry take no place in the history; with no
  // document to do it, the view loads the address itself.
  const std::string script =
      "location.replace(" + nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  auto* fallback = new std::string(url);
  webkit_web_view_evaluate_javascript(
      m_view, script.data(), static_cast<gssize>(script.size()), k_recovery_world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* target = static_cast<std::string*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          g_error_free(error);
          webkit_web_view_load_uri(WEBKIT_WEB_VIEW(source), target->c_str());
        }
        delete target;
      },
      fallback);
}

}  // namespace dorvan::shell::gtk
