/*
 * Empty hook bodies: callers link unchanged, and no environment variable is read here.
 */
#include "shell/gtk/test_hooks.h"

namespace dorvan::shell::gtk {

void prepare_network_session(WebKitNetworkSession*) {}
void prepare_content(WebKitUserContentManager*) {}
void on_load_finished(WebKitWebView*, GApplication*) {}

}  // namespace dorvan::shell::gtk
