/* A window that offers one file for dragging, as a file manager would: the
 * real drag source for the end-to-end file drop test. Usage:
 *   drag-source PATH   (window title "drag-source", the whole window drags) */
#include <gtk/gtk.h>

static const char* path;

static GdkContentProvider* on_prepare(GtkDragSource* source, double x, double y, gpointer data) {
  (void)source, (void)x, (void)y, (void)data;
  GFile* file = g_file_new_for_path(path);
  GSList* list = g_slist_append(NULL, file);
  GdkFileList* files = gdk_file_list_new_from_list(list);
  GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, files);
  g_boxed_free(GDK_TYPE_FILE_LIST, files);
  g_slist_free(list);
  g_object_unref(file);
  return provider;
}

static void on_activate(GtkApplication* app, gpointer data) {
  (void)data;
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* label = gtk_label_new("drag me");
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  g_signal_connect(source, "prepare", G_CALLBACK(on_prepare), NULL);
  gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
  gtk_window_set_child(GTK_WINDOW(window), label);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  path = argv[1];
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
