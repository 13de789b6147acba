/*
 * Lets environment variables steer the webview from outside. Proxy and certificate exceptions go
 * on the network session, a page script and a message handler go on the content manager, and a
 * finished load is reported or ends the application. Each call reads its variables afresh, and
 * nothing is kept between calls.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/gtk/test_hooks.h"

namespace dorvan::shell::gtk {
namespace {

// An empty value counts as unset. The pointer belongs to the environment, so callers must not free
// it.
auto env(const char* name) -> const char* {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void on_probe_message(WebKitUserContentManager*, JSCValue* value, gpointer) {
  char* text = jsc_value_to_string(value);
  std::fprintf(stderr, "probe: %s\n", text);
  std::fflush(stderr);
  g_free(text);
}

}  // namespace

void prepare_network_session(WebKitNetworkSession* session) {
  if (const char* proxy = env("DORVAN_TEST_PROXY")) {
    // Hosts reached directly, not through the proxy (a development server
    // on loopback): DORVAN_TEST_PROXY_IGNORE, separated by commas.
    std::vector<std::string> ignored;
    if (const char* list = env("DORVAN_TEST_PROXY_IGNORE")) {
      std::stringstream hosts(list);
      std::string host;
      while (std::getline(hosts, host, ','))
        if (!host.empty()) ignored.push_back(host);
    }
    // These pointers borrow from `ignored`, which must outlive them unchanged; a list of "a,,b"
    // becomes a, b and the closing null.
    std::vector<const char*> ignore;
    for (const auto& h : ignored) ignore.push_back(h.c_str());
    ignore.push_back(nullptr);
    auto* settings = webkit_network_proxy_settings_new(proxy, ignored.empty() ? nullptr : ignore.data());
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  const char* cert_path = env("DORVAN_TEST_CERT");
  const char* hosts = env("DORVAN_TEST_CERT_HOSTS");
  // Either variable alone has no effect.
  if (cert_path != nullptr && hosts != nullptr) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path, &error);
    if (cert == nullptr) {
      std::fprintf(stderr, "test hooks: cannot read %s: %s\n", cert_path, error->message);
      g_error_free(error);
      // The proxy set above stays in force; only the certificate exceptions are skipped.
      return;
    }
    std::stringstream list(hosts);
    std::string host;
    while (std::getline(list, host, ',')) {
      if (!host.empty()) webkit_network_session_allow_tls_certificate_for_host(session, cert, host.c_str());
    }
    g_object_unref(cert);
  }
}

void prepare_content(WebKitUserContentManager* content) {
  if (env("DORVAN_TEST_PROBE") != nullptr) {
    // Connected before registration, so no message arrives without a receiver; the signal's detail
    // must match the registered name.
    g_signal_connect(content, "script-message-received::dorvanTestProbe", G_CALLBACK(on_probe_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "dorvanTestProbe", nullptr);
  }
  if (const char* path = env("DORVAN_TEST_INIT_SCRIPT")) {
    // A file that cannot be opened leaves the text empty, and that empty script is still added.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto* script = webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
}

void on_load_finished(WebKitWebView* view, GApplication* app) {
  if (env("DORVAN_TEST_PROBE") != nullptr) {
    std::fprintf(stderr, "probe: load-finished %s\n", webkit_web_view_get_uri(view));
    std::fflush(stderr);
  }
  // Quitting comes after the report, so the probe line is already flushed.
  if (env("DORVAN_EXIT_ON_LOAD") != nullptr) g_application_quit(app);
}

}  // namespace dorvan::shell::gtk
