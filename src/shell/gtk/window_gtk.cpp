// A window and its webview: what the shell and the commands read of it, the
// application menu and its window actions, and the webview's page loads.

#include "shell/asset_protocol.h"
#include "shell/gtk/file_drop_gtk.h"
#include "shell/gtk/placeholder_gtk.h"
#include "shell/gtk/shell_gtk.h"
#include "shell/gtk/test_hooks.h"

namespace dorvan::shell::gtk {

using json = nlohmann::json;

// GTK measures in logical pixels, so each side is multiplied by the scale factor to give device
// pixels: an 800 by 600 webview at scale 2 is reported as 1600 by 1200. The size is the webview's
// own, and stays 0 by 0 until GTK has laid it out.
auto gtk_window::inner_size() const -> size {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_view));
  return {gtk_widget_get_width(GTK_WIDGET(m_view)) * scale, gtk_widget_get_height(GTK_WIDGET(m_view)) * scale};
}
// The same conversion as inner_size, but on the toplevel widget, so whatever the window holds
// around the webview counts too.
auto gtk_window::outer_size() const -> size {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  return {gtk_widget_get_width(GTK_WIDGET(m_window)) * scale, gtk_widget_get_height(GTK_WIDGET(m_window)) * scale};
}
// GTK's widget scale is an integer, widened here to double; a fractional scale such as 1.5 cannot
// come out of it.
auto gtk_window::scale_factor() const -> double {
  return gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
}
auto gtk_window::title() const -> std::string {
  const char* t = gtk_window_get_title(m_window);
  // GTK returns null for a window whose title was never set, and a std::string must not be built
  // from null.
  return t != nullptr ? t : "";
}
auto gtk_window::is_focused() const -> bool {
  return gtk_window_is_active(m_window);
}
auto gtk_window::is_fullscreen() const -> bool {
  return gtk_window_is_fullscreen(m_window);
}
auto gtk_window::is_maximized() const -> bool {
  return gtk_window_is_maximized(m_window);
}
auto gtk_window::is_minimized() const -> bool {
  // GtkWindow has no getter for the minimized state, so it is read from the toplevel surface. That
  // surface exists only once the window is realized; before that the answer is false.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
  return surface != nullptr && GDK_IS_TOPLEVEL(surface) &&
         (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}
auto gtk_window::is_visible() const -> bool {
  return gtk_widget_get_visible(GTK_WIDGET(m_window));
}
auto gtk_window::is_resizable() const -> bool {
  return gtk_window_get_resizable(m_window);
}
auto gtk_window::is_decorated() const -> bool {
  return gtk_window_get_decorated(m_window);
}
auto gtk_window::is_enabled() const -> bool {
  return gtk_widget_get_sensitive(GTK_WIDGET(m_window));
}
auto gtk_window::theme() const -> std::string {
  // g_object_get writes a gboolean, which is an int, through this pointer; a C++ bool here would
  // be overrun.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? "dark" : "light";
}
void gtk_window::toggle_maximize() {
  if (gtk_window_is_maximized(m_window))
    gtk_window_unmaximize(m_window);
  else
    gtk_window_maximize(m_window);
}
void gtk_window::toggle_devtools() {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_view);
  if (inspector != nullptr) webkit_web_inspector_show(inspector);
}

namespace {

// The window actions that the standard menu's Window items name.
void add_window_actions(GtkWindow* window) {
  // The swapped connection passes the window as first argument, which lets gtk_window_minimize
  // serve as the handler directly. The handler takes no reference to the window: the window's
  // action map holds the action, so a reference back would keep both alive.
  owned<GSimpleAction> minimize(g_simple_action_new("minimize", nullptr));
  g_signal_connect_swapped(minimize.get(), "activate", G_CALLBACK(gtk_window_minimize), window);
  owned<GSimpleAction> zoom(g_simple_action_new("toggle-maximize", nullptr));
  // The plus turns the captureless lambda into a plain function pointer, which G_CALLBACK needs
  // for its cast.
  g_signal_connect_swapped(zoom.get(), "activate", G_CALLBACK(+[](GtkWindow* w) {
                             if (gtk_window_is_maximized(w))
                               gtk_window_unmaximize(w);
                             else
                               gtk_window_maximize(w);
                           }),
                           window);
  // Actions in a window's map are reached under the "win." prefix, so these two answer the
  // "win.minimize" and "win.toggle-maximize" items of install_menu. Renaming one side alone leaves
  // a dead menu item.
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(minimize.get()));
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(zoom.get()));
}

// The first page of a window: `page` under the local asset origin, or under
// the development server the build loads its pages from.
auto first_page_url(const std::string& page_base, std::string_view page) -> std::string {
  std::string url =
      page_base.empty() ? std::string(k_asset_scheme) + "://" + std::string(k_asset_host) + "/" : page_base;
  if (!url.ends_with('/')) url += '/';
  while (page.starts_with('/')) page.remove_prefix(1);
  url += page;
  return url;
}

}  // namespace

void gtk_shell::install_menu() {
  // The standard application menu: shown where the desktop exports menus,
  // and its accelerators work everywhere.
  owned<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
  g_signal_connect_swapped(quit.get(), "activate", G_CALLBACK(g_application_quit), m_app);
  g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(quit.get()));
  // GTK reads the accelerators up to the null entry, so the array must keep it.
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(m_app, "app.quit", quit_accels);

  owned<GMenu> menubar(g_menu_new());
  owned<GMenu> app_menu(g_menu_new());
  g_menu_append(app_menu.get(), "Quit", "app.quit");
  g_menu_append_submenu(menubar.get(), m_inputs.config.product_name.data(), G_MENU_MODEL(app_menu.get()));
  owned<GMenu> window_menu(g_menu_new());
  // Menu items hold action names only. GTK looks these up in the window concerned, which is why
  // one application-wide menu can serve several windows.
  g_menu_append(window_menu.get(), "Minimize", "win.minimize");
  g_menu_append(window_menu.get(), "Zoom", "win.toggle-maximize");
  g_menu_append_submenu(menubar.get(), "Window", G_MENU_MODEL(window_menu.get()));
  gtk_application_set_menubar(m_app, G_MENU_MODEL(menubar.get()));
}

void gtk_shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  guarded("load change", [&] {
    // At the commit the view's address is that of the new document. The gate drops its marks here,
    // so a mark admits nothing after the load it was given for has arrived.
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      if (gtk_window* window = shell->window_of(view)) window->gate().committed(uri != nullptr ? uri : "");
      // Off the local pages, the placeholder has nothing left to stand in for.
      const std::string prefix = std::string(k_asset_scheme) + ":";
      // The prefix includes the colon, so a longer scheme that merely starts with the same letters
      // does not count as local. Case is ignored, as schemes have none.
      if (uri != nullptr && g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size()) != 0) retire_placeholder(view);
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    on_load_finished(view, G_APPLICATION(shell->m_app));
  });
}

void gtk_shell::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* pair = static_cast<std::pair<gtk_shell*, std::string>*>(data);
  gtk_shell* shell = pair->first;
  guarded("window destroyed", [&] {
    // The recovery entry goes before the window entry because its hooks hold a reference to the
    // gate that the window entry owns. The mutex is taken last and covers the tables alone.
    shell->m_events.forget_webview(pair->second);
    shell->m_recovery.erase(pair->second);
    shell->m_windows.erase(pair->second);
    std::lock_guard lock(shell->m_tables_mutex);
    shell->m_tables.erase(pair->second);
  });
}

auto gtk_shell::create_window(const window_config& config) -> std::expected<void, std::string> {
  const std::string label(config.label);
  // Windows, recoveries and tables are all keyed by label. A duplicate is turned down before any
  // GTK object exists, so this failure leaves nothing to undo.
  if (m_windows.contains(label)) return std::unexpected("two windows are labelled " + label);

  owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source) {
    // Injection at document start puts these scripts ahead of the page's own, in sub-frames as
    // well. The two null lists mean that no address is filtered in or out.
    owned<WebKitUserScript, &webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  // The bridge script is added first so that it has taken and removed the native entry before
  // plugin scripts run.
  add_script(m_bridge_script);
  for (const auto& s : m_plugin_scripts) add_script(s);
  prepare_content(content.get());

  owned<WebKitSettings> settings(webkit_settings_new());
#ifndef NDEBUG
  // WebKit leaves developer extras off by default, and the inspector that toggle_devtools asks for
  // depends on them.
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif
  // Context, network session and content manager are construct-only properties: they have to be
  // given here and cannot be changed on a finished view.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "network-session",
                                            m_session.get(), "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  // The load handler, navigation policy and message handler are in place before the first load
  // starts further down, so that load passes through them too.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  apply_navigation_policy(view);
  take_page_messages(view);

  GtkWidget* window = gtk_application_window_new(m_app);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  // Keeps the menu bar out of the window itself; install_menu still sets it on the application for
  // desktops that show exported menus.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  // The minimum inner size is the webview's size request.
  gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
  show_in_window(GTK_WINDOW(window), view);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  // Plain http pages only from the http development server the build loads
  // its pages from.
  const std::string_view http_base =
      g_str_has_prefix(m_inputs.page_base.c_str(), "http://") ? std::string_view(m_inputs.page_base) : "";
  // The gate is reached through a unique_ptr in the map, so this reference stays good while other
  // windows are added. It ends when on_window_destroyed erases the entry.
  navigation_gate& gate =
      m_windows.emplace(label, std::make_unique<gtk_window>(label, GTK_WINDOW(window), view, http_base))
          .first->second->gate();
  add_window_actions(GTK_WINDOW(window));
  if (config.drag_drop_enabled) {
    // The label is captured by value because the callback outlives this function; drops are
    // emitted to this window's webview alone.
    take_file_drops(window, GTK_WIDGET(view), [this, label](std::string_view event, const json& payload) {
      emit(event, payload, event_target::webview(label));
    });
  }
  m_recovery.emplace(
      label, std::make_unique<page_recovery>(
                 view, recovery_hooks{
                           .page_replaced =
                               [this, label] {
                                 // A builder may leave its callbacks unset, so each is tested at
                                 // the moment of the call.
                                 if (m_builder.on_page_replaced) m_builder.on_page_replaced(*this, label);
                               },
                           .web_process_ended =
                               [this, label](std::string_view reason, std::string_view url) {
                                 if (m_builder.on_web_process_ended)
                                   m_builder.on_web_process_ended(*this, label, reason, url);
                               },
                           .mark_shell_load =
                               [&gate](std::string_view url) { return gate.mark_shell_load(url, fresh_mark()); },
                           .document_refusal = [&gate](std::string_view url) { return gate.check_top_document(url); },
                       }));
  // The pair lives on the heap because the signal fires long after this function returns. GLib
  // runs the deleter when the handler's closure goes away, so on_window_destroyed must not free
  // it.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_window_destroyed), new std::pair<gtk_shell*, std::string>(this, label),
      [](gpointer data, GClosure*) { delete static_cast<std::pair<gtk_shell*, std::string>*>(data); },
      G_CONNECT_DEFAULT);

  const std::string url = first_page_url(m_inputs.page_base, config.url);
  // A local first page needs its mark: without one the gate would take the load for a page's own
  // navigation and refuse it. A development server address comes back unchanged. The load comes
  // last, once the gate and recovery that it relies on are registered.
  webkit_web_view_load_uri(view, gate.mark_shell_load(url, fresh_mark()).c_str());
  // A window configured as hidden still loads its page; it is just not presented.
  if (config.visible) gtk_window_present(GTK_WINDOW(window));
  return {};
}

}  // namespace dorvan::shell::gtk
