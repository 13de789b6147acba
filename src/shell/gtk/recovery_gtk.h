#pragma once
// Keeps one webview from stranding the player, at any moment of the game's
// life (its first load, a reload, a link, a redirect): a top-level load of a
// web page that fails (no network, name or connection failure, TLS failure,
// time-out, a 5xx answer) and a web process that ends twice within a minute
// put the built-in failure page of the local asset origin in place of the
// page; a first end of the web process reloads the page; a top document that
// may not stay (about:blank) gives way to the page it replaced. The failure
// page and its retries are loaded by the shell, never by a page's script: the
// page asks for a retry through the `dorvanRecovery` message, and the shell
// goes back to the address it keeps itself. See shell/recovery.h.

#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/recovery.h"

namespace dorvan::shell::gtk {

struct recovery_hooks {
  // The failure page is about to replace the window's page: whatever that page
  // held for the player (a locked cursor) must be let go.
  std::function<void()> page_replaced;
  // The web process ended without the shell asking for it. `reason` is
  // "crashed" or "memory-limit"; `url` the page it held.
  std::function<void(std::string_view reason, std::string_view url)> web_process_ended;
  // The shell is about to load `url` into the view itself (the failure page,
  // a retry, a reload after the web process ended, a page put back): the
  // address to load, marked as the shell's own (navigation_gate).
  std::function<std::string(std::string_view url)> mark_shell_load;
  // Whether a committed top document may stay: nothing, or the reason it may
  // not (navigation_gate::check_top_document).
  std::function<std::optional<std::string_view>(std::string_view url)> document_refusal;
};

// Main thread only. Holds a reference to the view and disconnects itself when
// destroyed.
class page_recovery {
 public:
  page_recovery(WebKitWebView* view, recovery_hooks hooks);
  ~page_recovery();
  page_recovery(const page_recovery&) = delete;
  auto operator=(const page_recovery&) -> page_recovery& = delete;

 private:
  static auto on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error, gpointer self)
      -> gboolean;
  static auto on_tls_failed(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                            GTlsCertificateFlags errors, gpointer self) -> gboolean;
  static auto on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) -> gboolean;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer self);
  static void on_retry_message(WebKitUserContentManager* content, JSCValue* value, gpointer self);

  void show_failure_page(const std::string& target, failure_kind kind);
  void retry();
  // Loads `url` as the shell's own load, in place of the current history entry
  // when a document is there to be replaced.
  void shell_navigate(const std::string& url);
  auto marked(const std::string& url) const -> std::string;

  WebKitWebView* m_view;
  WebKitUserContentManager* m_content;
  recovery_hooks m_hooks;
  GNetworkMonitor* m_monitor;
  web_process_watch m_watch;
  std::string m_target;  // what the failure page retries
  std::string m_server_error_uri;
  std::string m_pending_failure;  // the target whose failure page is on its way
  unsigned m_attempt = 0;         // failed tries in a row
  std::string m_last_allowed;     // the last committed top document that may stay
  bool m_showing = false;         // the failure page is the committed page
  bool m_retrying = false;        // a retry left the failure page; until the next commit
  bool m_process_gone = false;    // no document until the next commit
  bool m_network_available = true;
};

}  // namespace dorvan::shell::gtk
