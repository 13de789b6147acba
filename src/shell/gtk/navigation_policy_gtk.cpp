// The navigation rule on the webview: every navigation and new-window request
// is judged by the window's gate (shell/navigation_policy.h) before any
// request is made, the top document once its answer arrives.

#include <cstdio>

#include "shell/asset_protocol.h"
#include "shell/gtk/placeholder_gtk.h"
#include "shell/gtk/shell_gtk.h"

namespace dorvan::shell::gtk {
namespace {

void refuse(WebKitPolicyDecision* decision, std::string_view reason, const char* uri) {
  webkit_policy_decision_ignore(decision);
  const std::string line = refusal_line(reason, uri != nullptr ? uri : "");
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void gtk_shell::apply_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
}

// A frame's document from the local asset origin is refused unless it is the
// window's top document: there it would run with the local pages' grants
// inside a page that chose to embed it. Whatever cannot be judged is refused.
auto gtk_shell::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) -> gboolean {
  return guarded(
      "navigation policy",
      [&]() -> gboolean {
        gtk_window* window = static_cast<gtk_shell*>(self)->window_of(view);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          WebKitNavigationAction* action =
              webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          WebKitURIRequest* request = webkit_navigation_action_get_request(action);
          const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
          const navigation_attempt attempt{.target = uri != nullptr ? uri : "",
                                           .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                           .redirect = webkit_navigation_action_is_redirect(action) != FALSE};
          std::optional<std::string_view> refusal =
              window != nullptr ? window->gate().check(attempt) : std::optional<std::string_view>("no window");
          if (!refusal) {
            // Now, before WebKit picks the process for the page.
            if (!attempt.new_window) set_background_for(view, attempt.target);
            return FALSE;
          }
          refuse(decision, *refusal, uri);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
          const char* uri =
              webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
          std::optional<std::string_view> refusal = window != nullptr
                                                        ? window->gate().check_top_document(uri != nullptr ? uri : "")
                                                        : std::optional<std::string_view>("no window");
          if (!refusal) return FALSE;
          refuse(decision, *refusal, uri);
          return TRUE;
        }
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        owned<GUri, &g_uri_unref> parsed(uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr);
        const char* scheme = parsed ? g_uri_get_scheme(parsed.get()) : nullptr;
        const bool local = scheme != nullptr && g_ascii_strcasecmp(scheme, std::string(k_asset_scheme).c_str()) == 0;
        if (!local) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      },
      [&]() -> gboolean {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      });
}

// The shell opens no second window for a page (window.open, links aimed at a
// new window): the request is dropped, and one for the local scheme is
// reported as refused.
auto gtk_shell::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
  guarded("new window request", [&] {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    gtk_window* window = static_cast<gtk_shell*>(self)->window_of(view);
    const navigation_attempt attempt{.target = uri != nullptr ? uri : "", .new_window = true, .redirect = false};
    if (const auto refusal = window != nullptr ? window->gate().check(attempt) : std::nullopt) {
      const std::string line = refusal_line(*refusal, attempt.target);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  });
  return nullptr;
}

}  // namespace dorvan::shell::gtk
