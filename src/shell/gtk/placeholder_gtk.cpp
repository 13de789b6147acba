#include "shell/gtk/placeholder_gtk.h"

#include <cmath>
#include <string>

#include "shell/asset_protocol.h"

namespace dorvan::shell::gtk {
namespace {

constexpr const char* k_placeholder_key = "dorvan-placeholder";
// The window's class while it shows the loader's background.
constexpr const char* k_window_class = "dorvan-window";
constexpr GdkRGBA k_white{1.0f, 1.0f, 1.0f, 1.0f};

constexpr const char* k_css = "window.dorvan-window { background: #030712; }";

// The loader page's inline style (loader/index.html), in pixels of the page.
constexpr double k_brick_width = 72, k_brick_height = 38, k_brick_radius = 6, k_brick_shade = 6;
constexpr double k_stud_width = 18, k_stud_height = 10, k_stud_radius = 5, k_stud_rise = 8;
constexpr double k_gap = 16;
constexpr int k_area_width = 400, k_area_height = 200;
constexpr const char* k_status_font = "Inter, ui-sans-serif, system-ui, sans-serif 16px";
constexpr const char* k_status_text = "Loading Vantoro\u2026";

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

void set_rgb(cairo_t* cr, unsigned rgb, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha);
}

// A rectangle with its top corners rounded by `top` and its bottom ones by
// `bottom`.
void rounded(cairo_t* cr, double x, double y, double w, double h, double top, double bottom) {
  constexpr double quarter = G_PI / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - top, y + top, top, -quarter, 0);
  cairo_arc(cr, x + w - bottom, y + h - bottom, bottom, 0, quarter);
  cairo_arc(cr, x + bottom, y + h - bottom, bottom, quarter, 2 * quarter);
  cairo_arc(cr, x + top, y + top, top, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

// The loader's first look, drawn on the CPU into one picture: the toolkit's
// GL renderer then needs no shader of its own for it (a software GL compiles
// each one on the first frame), only the texture it draws the webview with.
void draw_loader(GtkDrawingArea* area, cairo_t* cr, int width, int height, gpointer) {
  set_rgb(cr, 0x030712);
  cairo_paint(cr);

  PangoLayout* status = gtk_widget_create_pango_layout(GTK_WIDGET(area), k_status_text);
  PangoFontDescription* font = pango_font_description_from_string(k_status_font);
  pango_layout_set_font_description(status, font);
  pango_font_description_free(font);
  int text_width = 0, text_height = 0;
  pango_layout_get_pixel_size(status, &text_width, &text_height);

  // The page centres the brick and the line below it as one column.
  const double column = k_brick_height + k_gap + text_height;
  const double top = std::floor((height - column) / 2);
  const double brick_x = std::floor((width - k_brick_width) / 2);
  set_rgb(cr, 0xef4444);
  rounded(cr, brick_x, top, k_brick_width, k_brick_height, k_brick_radius, k_brick_radius);
  cairo_fill_preserve(cr);
  // The brick's inset shade along its bottom edge.
  cairo_save(cr);
  cairo_clip(cr);
  set_rgb(cr, 0x000000, 0.18);
  cairo_rectangle(cr, brick_x, top + k_brick_height - k_brick_shade, k_brick_width, k_brick_shade);
  cairo_fill(cr);
  cairo_restore(cr);
  set_rgb(cr, 0xf87171);
  rounded(cr, std::floor((width - k_stud_width) / 2), top - k_stud_rise, k_stud_width, k_stud_height, k_stud_radius, 0);
  cairo_fill(cr);

  set_rgb(cr, 0x94a3b8);
  cairo_move_to(cr, std::floor((width - text_width) / 2.0), top + k_brick_height + k_gap);
  pango_cairo_show_layout(cr, status);
  g_object_unref(status);
}

auto make_placeholder() -> GtkWidget* {
  // Only the middle of the window: the window's background is the rest.
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw_loader, nullptr, nullptr);
  gtk_widget_set_size_request(area, k_area_width, k_area_height);
  gtk_widget_set_halign(area, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  gtk_widget_set_can_target(area, FALSE);
  gtk_accessible_update_state(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
  return area;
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
