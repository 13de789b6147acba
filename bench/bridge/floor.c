/* Bridge floor: the least a GTK 4 + WebKitGTK 6.0 program must do to answer a
 * page's call natively. The bridge benchmarks (round_trip.py, save.py) run the
 * same page script in the application and in this program and compare the
 * times.
 *
 * The page reaches this program through two bare script-message handlers with
 * reply, in the page's own script world:
 *   webkit.messageHandlers.floor.postMessage(text)
 *       answers the object {"dx":0,"dy":0}, as the application's
 *       get_mouse_delta does for a cursor that is not locked;
 *   webkit.messageHandlers.floorSave.postMessage(text)
 *       writes the string's UTF-8 bytes to DORVAN_FLOOR_SAVE_FILE (default
 *       $HOME/floor-save.json) and answers null, or rejects with the error.
 *       With DORVAN_FLOOR_DURABLE=1 it writes the way the application's
 *       migration store does: a 0600 temporary file beside the target,
 *       fsync, rename over the target.
 *
 * The rest mirrors the application's test hooks, so that one harness drives
 * both programs alike:
 *   DORVAN_FLOOR_URL        the page to load (default floor://localhost/, a
 *                           small page from a custom scheme registered as
 *                           secure, as the application's asset scheme is);
 *   DORVAN_TEST_PROXY       proxy for the network session;
 *   DORVAN_TEST_CERT, DORVAN_TEST_CERT_HOSTS
 *                           a certificate trusted for the named hosts only;
 *   DORVAN_TEST_INIT_SCRIPT a file whose script runs in the top frame's page
 *                           world at document start;
 *   webkit.messageHandlers.dorvanTestProbe.postMessage(text)
 *                           writes "probe: <text>" to stderr. */

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FLOOR_SCHEME "floor"
#define FLOOR_START_URI FLOOR_SCHEME "://localhost/"

static const char k_page[] =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Bridge floor</title></head>\n"
    "<body><p>Bridge floor</p></body>\n"
    "</html>\n";

static const char *env(const char *name) {
    const char *value = g_getenv(name);
    return value != NULL && *value != '\0' ? value : NULL;
}

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
    (void)user_data;
    GInputStream *stream = g_memory_input_stream_new_from_data(k_page, sizeof k_page - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)(sizeof k_page - 1), "text/html");
    g_object_unref(stream);
}

static void on_probe(WebKitUserContentManager *manager, JSCValue *value, gpointer user_data) {
    (void)manager;
    (void)user_data;
    char *text = jsc_value_to_string(value);
    fprintf(stderr, "probe: %s\n", text);
    fflush(stderr);
    g_free(text);
}

static gboolean on_delta(WebKitUserContentManager *manager, JSCValue *value,
                         WebKitScriptMessageReply *reply, gpointer user_data) {
    (void)manager;
    (void)user_data;
    /* Read the message as a handler must, then answer. */
    GBytes *message = jsc_value_to_string_as_bytes(value);
    g_bytes_unref(message);
    JSCValue *answer = jsc_value_new_from_json(jsc_value_get_context(value), "{\"dx\":0,\"dy\":0}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static int write_all(int fd, const char *data, gsize size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= (gsize)written;
    }
    return 0;
}

/* Returns 0 or an errno value. */
static int save_plain(const char *path, const char *data, gsize size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = write_all(fd, data, size);
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

static int save_durable(const char *path, const char *data, gsize size) {
    char *temp = g_strdup_printf("%s.%u.tmp", path, g_random_int());
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
        error = write_all(fd, data, size);
        if (error == 0 && fsync(fd) != 0) {
            error = errno;
        }
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && rename(temp, path) != 0) {
            error = errno;
        }
        if (error != 0) {
            unlink(temp);
        }
    }
    g_free(temp);
    return error;
}

static gboolean on_save(WebKitUserContentManager *manager, JSCValue *value,
                        WebKitScriptMessageReply *reply, gpointer user_data) {
    (void)manager;
    const char *path = user_data;
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "expected a string");
        return TRUE;
    }
    GBytes *bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char *data = g_bytes_get_data(bytes, &size);
    /* The UTF-8 text of a JS string may end in a NUL terminator. */
    if (size > 0 && data[size - 1] == '\0') {
        --size;
    }
    const char *durable = env("DORVAN_FLOOR_DURABLE");
    int error = durable != NULL && strcmp(durable, "1") == 0 ? save_durable(path, data, size)
                                                             : save_plain(path, data, size);
    g_bytes_unref(bytes);
    if (error != 0) {
        char *message = g_strdup_printf("%s (os error %d)", g_strerror(error), error);
        webkit_script_message_reply_return_error_message(reply, message);
        g_free(message);
        return TRUE;
    }
    JSCValue *answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void add_init_script(WebKitUserContentManager *content) {
    const char *path = env("DORVAN_TEST_INIT_SCRIPT");
    if (path == NULL) {
        return;
    }
    char *text = NULL;
    GError *error = NULL;
    if (!g_file_get_contents(path, &text, NULL, &error)) {
        fprintf(stderr, "floor: cannot read %s: %s\n", path, error->message);
        g_error_free(error);
        return;
    }
    WebKitUserScript *script =
        webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(text);
}

static void prepare_session(WebKitNetworkSession *session) {
    const char *proxy = env("DORVAN_TEST_PROXY");
    if (proxy != NULL) {
        WebKitNetworkProxySettings *settings = webkit_network_proxy_settings_new(proxy, NULL);
        webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }
    const char *cert_path = env("DORVAN_TEST_CERT");
    const char *hosts = env("DORVAN_TEST_CERT_HOSTS");
    if (cert_path == NULL || hosts == NULL) {
        return;
    }
    GError *error = NULL;
    GTlsCertificate *cert = g_tls_certificate_new_from_file(cert_path, &error);
    if (cert == NULL) {
        fprintf(stderr, "floor: cannot read %s: %s\n", cert_path, error->message);
        g_error_free(error);
        return;
    }
    char **names = g_strsplit(hosts, ",", -1);
    for (char **name = names; *name != NULL; ++name) {
        if (**name != '\0') {
            webkit_network_session_allow_tls_certificate_for_host(session, cert, *name);
        }
    }
    g_strfreev(names);
    g_object_unref(cert);
}

static void on_activate(GtkApplication *app, gpointer user_data) {
    const char *save_path = user_data;
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, FLOOR_SCHEME, serve, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, FLOOR_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, FLOOR_SCHEME);
    WebKitNetworkSession *session = webkit_network_session_get_default();
    prepare_session(session);

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::dorvanTestProbe", G_CALLBACK(on_probe), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "dorvanTestProbe", NULL);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_delta), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
    g_signal_connect(content, "script-message-with-reply-received::floorSave", G_CALLBACK(on_save),
                     (gpointer)save_path);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floorSave", NULL);
    add_init_script(content);

    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bridge floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                              session, "user-content-manager", content, NULL));
    g_object_unref(content);
    gtk_window_set_child(GTK_WINDOW(window), view);
    const char *url = env("DORVAN_FLOOR_URL");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url != NULL ? url : FLOOR_START_URI);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
    const char *save_file = env("DORVAN_FLOOR_SAVE_FILE");
    char *save_path = save_file != NULL ? g_strdup(save_file)
                                        : g_build_filename(g_get_home_dir(), "floor-save.json", NULL);
    GtkApplication *app =
        gtk_application_new("com.dazadozari.dorvanbuilder.BridgeFloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), save_path);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    g_free(save_path);
    return status;
}
