/* Start-up floor: the least a GTK 4 + WebKitGTK 6.0 program must do to show a
 * small built-in page from a custom URI scheme. The start-up benchmark
 * (run.py) compares the application's time to its loader page's
 * load-finished against this program's time to the same event.
 *
 * The page and its module script are about the size of the application's
 * loader page and script, and are served the same way: from memory, through
 * a custom scheme, with a local module script.
 *
 * Output: one line "load-finished <uri>" on stderr when the main frame has
 * loaded. With DORVAN_EXIT_ON_LOAD=1 in the environment the program then
 * quits with status 0. */

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one GTK application whose single web view loads a page held in this program. Activation
   registers the scheme handler, connects the load signal and starts the load; WebKit then calls
   the handler for the page and again for the module script that the page names. The handler picks
   a static array by path and hands it back as a memory stream, so no disk or network read is part
   of serving. When the load finishes, the signal handler writes the line that the benchmark waits
   for and, if asked, quits the application, which lets main return. */
#define FLOOR_SCHEME "floor"
#define FLOOR_START_URI FLOOR_SCHEME "://localhost/"

/* The script's src is root-relative, so under FLOOR_START_URI it resolves to the path
   /assets/floor.js. That path must stay equal to the one serve() compares with, and the ids
   status, retry and retry-button must stay equal to those the script looks up. */
static const char k_page[] =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <title>Start-up floor</title>\n"
    "    <script type=\"module\" crossorigin src=\"/assets/floor.js\"></script>\n"
    "    <style>\n"
    "      :root { color-scheme: dark; font-family: system-ui, sans-serif; }\n"
    "      html, body { margin: 0; height: 100%; background: #030712; color: #f9fafb; }\n"
    "      main { display: flex; flex-direction: column; align-items: center;\n"
    "             justify-content: center; gap: 1.5rem; height: 100%; }\n"
    "      .brick { position: relative; width: 96px; height: 48px; border-radius: 6px;\n"
    "               background: #ef4444; animation: bob 1.2s ease-in-out infinite; }\n"
    "      .brick::before, .brick::after { content: \"\"; position: absolute; top: -12px;\n"
    "               width: 24px; height: 12px; border-radius: 4px 4px 0 0;\n"
    "               background: #f87171; }\n"
    "      .brick::before { left: 16px; }\n"
    "      .brick::after { right: 16px; }\n"
    "      @keyframes bob { 50% { transform: translateY(-8px); } }\n"
    "      p { margin: 0; font-size: 0.875rem; color: #9ca3af; }\n"
    "      .retry { display: none; flex-direction: column; align-items: center; gap: 1rem; }\n"
    "      .retry[data-visible] { display: flex; }\n"
    "      button { padding: 0.5rem 1.25rem; border: 0; border-radius: 6px;\n"
    "               background: #ef4444; color: #fff; font: inherit; cursor: pointer; }\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>\n"
    "    <main>\n"
    "      <div class=\"brick\" aria-hidden=\"true\"></div>\n"
    "      <p id=\"status\">Loading</p>\n"
    "      <div class=\"retry\" id=\"retry\">\n"
    "        <p>Something went wrong while starting.</p>\n"
    "        <button type=\"button\" id=\"retry-button\">Try again</button>\n"
    "      </div>\n"
    "    </main>\n"
    "  </body>\n"
    "</html>\n";

/* With no stored keys, collect() returns an empty object whose JSON text is "{}", two characters
   long, so the test for more than 2 keeps the text "Loading"; one stored value makes it "Loading
   saved data". The flag is written only when it is not already 'true', so storage that persists
   spares later runs the write. The retry panel appears only when storage throws or that write
   fails. */
static const char k_script[] =
    "const keys = [\n"
    "  'floor-settings', 'floor-camera-state', 'floor-recent-projects', 'floor-palette',\n"
    "  'floor-grid', 'floor-snapping', 'floor-theme', 'floor-shortcuts', 'floor-locale',\n"
    "  'floor-audio', 'floor-tutorial', 'floor-last-open', 'floor-layout', 'floor-session',\n"
    "];\n"
    "\n"
    "function collect(storage) {\n"
    "  const values = {};\n"
    "  for (const key of keys) {\n"
    "    const value = storage.getItem(key);\n"
    "    if (value !== null) {\n"
    "      values[key] = value;\n"
    "    }\n"
    "  }\n"
    "  return values;\n"
    "}\n"
    "\n"
    "const exported_flag = 'floor-exported';\n"
    "\n"
    "function mark_exported(storage) {\n"
    "  try {\n"
    "    storage.setItem(exported_flag, 'true');\n"
    "    return true;\n"
    "  } catch (error) {\n"
    "    document.documentElement.dataset.floorError = String(error);\n"
    "    return false;\n"
    "  }\n"
    "}\n"
    "\n"
    "function show(text) {\n"
    "  const status = document.getElementById('status');\n"
    "  if (status) {\n"
    "    status.textContent = text;\n"
    "  }\n"
    "}\n"
    "\n"
    "function retry() {\n"
    "  const panel = document.getElementById('retry');\n"
    "  if (panel) {\n"
    "    panel.setAttribute('data-visible', '');\n"
    "  }\n"
    "  const button = document.getElementById('retry-button');\n"
    "  if (button) {\n"
    "    button.addEventListener('click', () => window.location.reload(), { once: true });\n"
    "  }\n"
    "}\n"
    "\n"
    "try {\n"
    "  const storage = window.localStorage;\n"
    "  const values = storage ? collect(storage) : {};\n"
    "  if (storage && storage.getItem(exported_flag) !== 'true' && !mark_exported(storage)) {\n"
    "    retry();\n"
    "  }\n"
    "  const text = JSON.stringify(values);\n"
    "  document.documentElement.dataset.floorKeys = String(Object.keys(values).length);\n"
    "  show(text.length > 2 ? 'Loading saved data' : 'Loading');\n"
    "} catch (error) {\n"
    "  document.documentElement.dataset.floorError = String(error);\n"
    "  retry();\n"
    "}\n";

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
    (void)user_data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    const char *body = NULL;
    gsize length = 0;
    const char *type = NULL;
    /* The start URI arrives here as "/". The other spellings of the root give the same page, and
       the comparison is exact, so any other path but the script's falls through with body still
       NULL. */
    if (path == NULL || strcmp(path, "") == 0 || strcmp(path, "/") == 0 ||
        strcmp(path, "/index.html") == 0) {
        body = k_page;
        /* sizeof counts the string's terminating NUL, which must not be sent, so one is taken off.
           This works because k_page is an array; with a pointer, sizeof would give the pointer's
           size. */
        length = sizeof k_page - 1;
        type = "text/html";
    } else if (strcmp(path, "/assets/floor.js") == 0) {
        body = k_script;
        length = sizeof k_script - 1;
        type = "text/javascript";
    }
    /* Every request has to be finished, with a stream or with an error, or its load would stay
       pending. The error remains owned here after the call, hence the free. */
    if (body == NULL) {
        GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s",
                                    path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    /* The stream reads straight from the static array without copying it. No destroy function is
       passed because the array lives as long as the program and must not be freed. */
    GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)length, NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    /* Drops only the reference made here; the request holds its own for as long as it reads. */
    g_object_unref(stream);
}

/* Only the exact value "1" counts: unset, empty, "true" and "01" all leave the window open. */
static gboolean exit_on_load(void) {
    const char *value = g_getenv("DORVAN_EXIT_ON_LOAD");
    return value != NULL && strcmp(value, "1") == 0;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer user_data) {
    /* The signal fires at several stages of one load, such as started and committed; returning
       early on those keeps the output to one line per load. */
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    fprintf(stderr, "load-finished %s\n", webkit_web_view_get_uri(view));
    /* Pushes the line out before a possible quit, so that whoever times it sees it without delay. */
    fflush(stderr);
    if (exit_on_load()) {
        /* user_data is the application given when the signal was connected. Quitting ends the main
           loop, and g_application_run() then returns 0. */
        g_application_quit(G_APPLICATION(user_data));
    }
}

static void on_activate(GtkApplication *app, gpointer user_data) {
    (void)user_data;
    /* Must come before the load below, or WebKit would not know the scheme. It is registered on
       the default context because webkit_web_view_new() creates its view in that one. */
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), FLOOR_SCHEME, serve,
                                           NULL, NULL);

    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Start-up floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);

    GtkWidget *view = webkit_web_view_new();
    /* Connected before the load begins, so that no stage of it can be missed. */
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), app);
    /* The window takes over the view's floating reference, so the view needs no unref here and
       goes away with the window. */
    gtk_window_set_child(GTK_WINDOW(window), view);
    /* Only starts the load. The requests and load signals are delivered later by the main loop,
       after this function has returned. */
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), FLOOR_START_URI);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
    /* The ID makes the application single-instance where a session bus is available: a second
       start while one is running passes its activation to the first and exits without a window of
       its own. Timed runs therefore must not overlap. */
    GtkApplication *app =
        gtk_application_new("com.dazadozari.dorvanbuilder.StartupFloor", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    /* Blocks until the last window is closed or the load handler quits; its status becomes the
       exit code. */
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
