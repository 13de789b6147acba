/* Memory floor: the least a GTK 4 + WebKitGTK 6.0 program must do for the
 * same work as the application's first start: one window and one view with
 * a persistent profile, a small page from a custom URI scheme that replaces
 * itself with the hosted page. The memory benchmark (run.py) compares the
 * proportional set size of the application's whole process tree at the
 * hosted page with this program's.
 *
 * Environment: DORVAN_FLOOR_TARGET the hosted URL; DORVAN_TEST_PROXY,
 * DORVAN_TEST_CERT and DORVAN_TEST_CERT_HOSTS as the application's test build
 * takes them (the harness's proxy and certificate).
 * Output: "load-finished <uri>" on stderr for every finished load. */

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <string.h>

static void on_request(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *target = g_getenv("DORVAN_FLOOR_TARGET");
  gchar *quoted = g_strescape(target != NULL ? target : "about:blank", NULL);
  gchar *page = g_strdup_printf("<!doctype html><html><head><title>floor</title></head><body>"
                                "<p>Loading</p><script>location.replace(\"%s\");</script></body></html>",
                                quoted);
  g_free(quoted);
  GInputStream *stream = g_memory_input_stream_new_from_data(page, -1, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(page), "text/html");
  g_object_unref(stream);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    fprintf(stderr, "load-finished %s\n", webkit_web_view_get_uri(view));
    fflush(stderr);
  }
}

static void on_activate(GtkApplication *app, gpointer data) {
  (void)data;
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", on_request, NULL, NULL);
  gchar *data_dir = g_build_filename(g_get_user_data_dir(), "dorvan-memory-floor", NULL);
  gchar *cache_dir = g_build_filename(g_get_user_cache_dir(), "dorvan-memory-floor", NULL);
  WebKitNetworkSession *session = webkit_network_session_new(data_dir, cache_dir);
  g_free(data_dir);
  g_free(cache_dir);
  const char *proxy = g_getenv("DORVAN_TEST_PROXY");
  if (proxy != NULL) {
    WebKitNetworkProxySettings *settings = webkit_network_proxy_settings_new(proxy, NULL);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  const char *cert_path = g_getenv("DORVAN_TEST_CERT");
  const char *hosts = g_getenv("DORVAN_TEST_CERT_HOSTS");
  if (cert_path != NULL && hosts != NULL) {
    GTlsCertificate *cert = g_tls_certificate_new_from_file(cert_path, NULL);
    if (cert != NULL) {
      gchar **list = g_strsplit(hosts, ",", -1);
      for (gchar **h = list; *h != NULL; ++h) {
        if (**h != '\0') webkit_network_session_allow_tls_certificate_for_host(session, cert, *h);
      }
      g_strfreev(list);
      g_object_unref(cert);
    }
  }
  WebKitWebView *view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session, NULL));
  g_object_unref(session);
  g_object_unref(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Memory floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "floor://localhost/");
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
  (void)argc;
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  char *args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
