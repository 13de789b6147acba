/*
 * Turns file drags over a window into JSON events for a sink. take_file_drops attaches one drop
 * target to the window, and its four signal handlers share a drop_state that the target owns. Each
 * handler runs through c_callback, so an exception from the sink is reported and answered with a
 * zero value instead of crossing into C.
 */
#include "shell/gtk/file_drop_gtk.h"

#include "shell/gtk/gobject_gtk.h"

namespace dorvan::shell::gtk {
namespace {

// `view` is borrowed, with no reference taken, so it must stay alive as long as the drop target
// can fire.
struct drop_state {
  GtkWidget* view;
  drop_event_sink sink;
};

// A null value or one of another type gives an empty array, which is what enter reports while the
// data is still loading.
auto paths_of(const GValue* value) -> nlohmann::json {
  auto paths = nlohmann::json::array();
  if (value == nullptr || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return paths;
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
  if (list == nullptr) return paths;
  GSList* files = gdk_file_list_get_files(list);
  for (GSList* f = files; f != nullptr; f = f->next) {
    // Only files with a local path; a remote URI is nothing the page could open.
    if (char* path = g_file_get_path(G_FILE(f->data))) {
      paths.push_back(path);
      g_free(path);
    }
  }
  // Frees only the list nodes; the files still belong to the GdkFileList.
  g_slist_free(files);
  return paths;
}

auto position(GtkDropTarget* target, const drop_state& state, double x, double y) -> nlohmann::json {
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(target));
  graphene_point_t in{static_cast<float>(x), static_cast<float>(y)};
  graphene_point_t out{};
  // GTK reports the point relative to the window. If it cannot be mapped to the view, the window's
  // coordinates are used unchanged.
  if (!gtk_widget_compute_point(widget, state.view, &in, &out)) out = in;
  return {{"x", static_cast<double>(out.x)}, {"y", static_cast<double>(out.y)}};
}

auto on_enter(GtkDropTarget* target, double x, double y, gpointer data) -> GdkDragAction {
  const auto& state = *static_cast<drop_state*>(data);
  state.sink("file-drop://enter",
             {{"paths", paths_of(gtk_drop_target_get_value(target))}, {"position", position(target, state, x, y)}});
  return GDK_ACTION_COPY;
}

auto on_motion(GtkDropTarget* target, double x, double y, gpointer data) -> GdkDragAction {
  const auto& state = *static_cast<drop_state*>(data);
  state.sink("file-drop://over", {{"position", position(target, state, x, y)}});
  return GDK_ACTION_COPY;
}

void on_leave(GtkDropTarget*, gpointer data) {
  static_cast<drop_state*>(data)->sink("file-drop://leave", nlohmann::json::object());
}

auto on_drop(GtkDropTarget* target, const GValue* value, double x, double y, gpointer data) -> gboolean {
  const auto& state = *static_cast<drop_state*>(data);
  state.sink("file-drop://drop", {{"paths", paths_of(value)}, {"position", position(target, state, x, y)}});
  return TRUE;
}

}  // namespace

void take_file_drops(GtkWidget* window, GtkWidget* view, drop_event_sink sink) {
  GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  // Has GTK read the file list during the hover. Without it the value would stay null until the
  // drop, and enter could never name the files.
  gtk_drop_target_set_preload(target, TRUE);
  // The capture phase runs before the webview's own drop handling, which
  // therefore never sees a file drop.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  auto* state = new drop_state{view, std::move(sink)};
  g_signal_connect(target, "enter", G_CALLBACK(c_callback<&on_enter>::call), state);
  g_signal_connect(target, "motion", G_CALLBACK(c_callback<&on_motion>::call), state);
  g_signal_connect(target, "leave", G_CALLBACK(c_callback<&on_leave>::call), state);
  g_signal_connect(target, "drop", G_CALLBACK(c_callback<&on_drop>::call), state);
  // Ties the state to the target: it is deleted when the target is finalized, after which no
  // handler can run.
  g_object_set_data_full(G_OBJECT(target), "dorvan-drop-state", state,
                         [](gpointer p) { delete static_cast<drop_state*>(p); });
  // The window takes over the reference to the target, so it is not released here.
  gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(target));
}

}  // namespace dorvan::shell::gtk
