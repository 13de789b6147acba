/* Floor of the link hand-over benchmark: the least a second start can do to
 * pass a link to the running instance. A bare GApplication with the
 * application's id that hands its arguments over the session bus and ends. */
#include <gio/gio.h>

static void on_open(GApplication *app, GFile **files, gint count, const gchar *hint, gpointer data) {
  (void)app;
  (void)files;
  (void)count;
  (void)hint;
  (void)data;
}

int main(int argc, char **argv) {
  GApplication *app = g_application_new("com.dazadozari.dorvanbuilder", G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "open", G_CALLBACK(on_open), NULL);
  const int status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return status;
}
