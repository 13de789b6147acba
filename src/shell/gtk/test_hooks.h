#pragma once
// Hooks for the end-to-end harness, compiled in only when the build option
// DORVAN_TEST_HOOKS is on (test_hooks_on.cpp); shipped builds get the empty
// versions in test_hooks_off.cpp. Each hook acts only when its environment
// variable is set.

#include <webkit/webkit.h>

namespace dorvan::shell::gtk {

// Before the webview exists: routes the hosted origins to the harness's proxy
// (DORVAN_TEST_PROXY; the hosts in DORVAN_TEST_PROXY_IGNORE are reached
// directly) and trusts its certificate for the named hosts only
// (DORVAN_TEST_CERT, DORVAN_TEST_CERT_HOSTS).
void prepare_network_session(WebKitNetworkSession* session);
// Adds the harness's page script (DORVAN_TEST_INIT_SCRIPT) and the probe
// handler (DORVAN_TEST_PROBE) that writes "probe: ..." lines to stderr.
void prepare_content(WebKitUserContentManager* content);
// Called on every finished load: reports it (DORVAN_TEST_PROBE) and quits after
// the first one (DORVAN_EXIT_ON_LOAD).
void on_load_finished(WebKitWebView* view, GApplication* app);

}  // namespace dorvan::shell::gtk
