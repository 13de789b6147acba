#include "shell/gtk/placeholder_gtk.h"

#include <string>

#include "shell/asset_protocol.h"

namespace dorvan::shell::gtk {
namespace {

constexpr const char* k_placeholder_key = "dorvan-placeholder";
// The window's class while it shows the loader's background.
constexpr const char* k_window_class = "dorvan-window";
constexpr GdkRGBA k_white{1.0f, 1.0f, 1.0f, 1.0f};

// The loader page's inline style (loader/index.html) in the toolkit's terms.
// The page's stud is a child box pulled 8px above the brick; here it sits
// above the brick in the column, and the column's bottom margin keeps the
// brick where the page centres it.
constexpr const char* k_css = R"css(
window.dorvan-window { background: #030712; }
.dorvan-placeholder { background: #030712; }
.dorvan-column { margin-bottom: 8px; }
.dorvan-brick {
  min-width: 72px; min-height: 38px; border-radius: 6px; background: #ef4444;
  box-shadow: inset 0 -6px 0 rgba(0, 0, 0, 0.18);
}
.dorvan-stud { min-width: 18px; min-height: 8px; border-radius: 5px 5px 0 0; background: #f87171; }
.dorvan-status {
  color: #94a3b8; font-family: Inter, ui-sans-serif, system-ui, sans-serif; font-size: 16px;
}
)css";

void install_css_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, k_css, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

auto box(GtkOrientation orientation, const char* css_class) -> GtkWidget* {
  GtkWidget* b = gtk_box_new(orientation, 0);
  gtk_widget_add_css_class(b, css_class);
  return b;
}

auto make_placeholder() -> GtkWidget* {
  GtkWidget* column = box(GTK_ORIENTATION_VERTICAL, "dorvan-column");
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  GtkWidget* stud = box(GTK_ORIENTATION_HORIZONTAL, "dorvan-stud");
  gtk_widget_set_halign(stud, GTK_ALIGN_CENTER);
  GtkWidget* brick = box(GTK_ORIENTATION_HORIZONTAL, "dorvan-brick");
  gtk_widget_set_halign(brick, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(brick, 16);
  GtkWidget* status = gtk_label_new("Loading Vantoro\u2026");
  gtk_widget_add_css_class(status, "dorvan-status");
  gtk_box_append(GTK_BOX(column), stud);
  gtk_box_append(GTK_BOX(column), brick);
  gtk_box_append(GTK_BOX(column), status);

  GtkWidget* fill = box(GTK_ORIENTATION_VERTICAL, "dorvan-placeholder");
  gtk_widget_set_hexpand(fill, TRUE);
  gtk_widget_set_vexpand(fill, TRUE);
  gtk_widget_set_vexpand(column, TRUE);
  gtk_box_append(GTK_BOX(fill), column);
  gtk_widget_set_can_target(fill, FALSE);
  gtk_accessible_update_state(GTK_ACCESSIBLE(fill), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
  return fill;
}

auto placeholder_of(WebKitWebView* view) -> GtkWidget* {
  GtkWidget* stage = gtk_widget_get_parent(GTK_WIDGET(view));
  if (stage == nullptr || !GTK_IS_OVERLAY(stage)) return nullptr;
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(stage), k_placeholder_key));
}

auto is_local(std::string_view target) -> bool {
  const std::string prefix = std::string(k_asset_scheme) + ":";
  return target.size() >= prefix.size() && g_ascii_strncasecmp(target.data(), prefix.c_str(), prefix.size()) == 0;
}

// Setting the colour the webview already has is no change for WebKit either.
void set_background(WebKitWebView* view, const GdkRGBA& colour) {
  GdkRGBA now{};
  webkit_web_view_get_background_color(view, &now);
  if (!gdk_rgba_equal(&now, &colour)) webkit_web_view_set_background_color(view, &colour);
}

}  // namespace

void set_background_for(WebKitWebView* view, std::string_view target) {
  if (!is_local(target)) {
    set_background(view, k_white);
  } else if (placeholder_of(view) != nullptr) {
    set_background(view, k_loader_background);
  }
}

void show_in_window(GtkWindow* window, WebKitWebView* view) {
  install_css_once();
  gtk_widget_add_css_class(GTK_WIDGET(window), k_window_class);
  GtkWidget* placeholder = make_placeholder();
  GtkWidget* stage = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(stage), placeholder);
  g_object_set_data(G_OBJECT(stage), k_placeholder_key, placeholder);
  webkit_web_view_set_background_color(view, &k_loader_background);
  gtk_overlay_add_overlay(GTK_OVERLAY(stage), GTK_WIDGET(view));
  // The webview's minimum size counts as the stage's.
  gtk_overlay_set_measure_overlay(GTK_OVERLAY(stage), GTK_WIDGET(view), TRUE);
  gtk_window_set_child(window, stage);
}

void retire_placeholder(WebKitWebView* view) {
  if (placeholder_of(view) == nullptr) return;
  GtkWidget* stage = gtk_widget_get_parent(GTK_WIDGET(view));
  g_object_set_data(G_OBJECT(stage), k_placeholder_key, nullptr);
  gtk_overlay_set_child(GTK_OVERLAY(stage), nullptr);
  if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view)))
    gtk_widget_remove_css_class(GTK_WIDGET(root), k_window_class);
  set_background(view, k_white);
}

}  // namespace dorvan::shell::gtk
