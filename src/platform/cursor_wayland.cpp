// The cursor on a Wayland session, through the toolkit's own connection.
//
// Wayland gives no client a global cursor position, a cursor of its own to
// hide or a way to move a free pointer; what it offers instead is bound to a
// surface: the pointer-constraints extension locks the pointer in place over
// the application's window, and the relative-pointer extension reports the
// device's motion while it is locked. Both are bound on a queue of our own on
// the toolkit's wl_display, so that reading deltas never dispatches (or
// waits for) the toolkit's events, and positions are those of the window's
// surface. cursor_wayland.md maps each call.

#include <gdk/wayland/gdkwayland.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "platform/cursor_linux.h"
#include "platform/cursor_shared.h"
#include "pointer-constraints-unstable-v1-client-protocol.h"
#include "relative-pointer-unstable-v1-client-protocol.h"

namespace dorvan::platform {
namespace {

constexpr const char* k_display_key = "dorvan-cursor-display";

// Holds the default main context for the life of a call, so that toolkit
// calls made from it never run beside the toolkit's own loop. Taking it
// fails on another thread while the loop runs there.
class main_context_held {
 public:
  main_context_held() : m_held(g_main_context_acquire(nullptr) != 0) {}
  ~main_context_held() {
    if (m_held) {
      g_main_context_release(nullptr);
    }
  }
  main_context_held(const main_context_held&) = delete;
  auto operator=(const main_context_held&) -> main_context_held& = delete;
  explicit operator bool() const { return m_held; }

 private:
  bool m_held;
};

// A widget whose cursor is replaced by the blank one while the cursor is
// hidden, with the cursor to put back. The widget may set a cursor of its
// own meanwhile (a web view follows the page): that one is kept for the
// restore and the blank one put back at once.
struct blanked_widget {
  GtkWidget* widget = nullptr;
  GdkCursor* restore = nullptr;
  GdkCursor* blank = nullptr;
  gulong handler = 0;
};

void keep_blank(GObject*, GParamSpec*, gpointer data) {
  auto* entry = static_cast<blanked_widget*>(data);
  GdkCursor* now = gtk_widget_get_cursor(entry->widget);
  if (now == entry->blank) {
    return;
  }
  g_set_object(&entry->restore, now);
  gtk_widget_set_cursor(entry->widget, entry->blank);
}

class wayland_cursor_system final : public cursor_system {
 public:
  wayland_cursor_system() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_WAYLAND_DISPLAY(gdk)) {
      return;
    }
    m_gdk = GDK_DISPLAY(g_object_ref(gdk));
    m_display = gdk_wayland_display_get_wl_display(gdk);
    m_queue = wl_display_create_queue(m_display);
    m_wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(m_display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(m_wrapper), m_queue);
    m_registry = wl_display_get_registry(m_wrapper);
    wl_registry_add_listener(m_registry, &k_registry_listener, this);
    // Only our queue is dispatched: the toolkit's events wait for its loop.
    wl_display_roundtrip_queue(m_display, m_queue);
    m_blank = gdk_cursor_new_from_name("none", nullptr);
  }

  ~wayland_cursor_system() override {
    if (m_gdk == nullptr) {
      return;
    }
    std::lock_guard lock(m_mutex);
    m_hidden.for_each([](display_id, int, hidden_widgets& widgets) { restore_cursors(widgets); });
    if (!gdk_display_is_closed(m_gdk)) {
      release_pointer();
      if (m_constraints != nullptr) {
        zwp_pointer_constraints_v1_destroy(m_constraints);
      }
      if (m_relative_manager != nullptr) {
        zwp_relative_pointer_manager_v1_destroy(m_relative_manager);
      }
      wl_registry_destroy(m_registry);
      wl_proxy_wrapper_destroy(m_wrapper);
      wl_event_queue_destroy(m_queue);
      wl_display_flush(m_display);
    }
    g_clear_object(&m_blank);
    g_object_unref(m_gdk);
  }

  wayland_cursor_system(const wayland_cursor_system&) = delete;
  auto operator=(const wayland_cursor_system&) -> wayland_cursor_system& = delete;

  auto create_event_source() -> cursor_ref override {
    std::lock_guard lock(m_mutex);
    if (m_gdk == nullptr) {
      return null_ref;
    }
    return m_objects.add_source();
  }

  auto create_event(cursor_ref source) -> cursor_ref override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    if (m_gdk == nullptr || !m_objects.is_source(source) || !held) {
      return null_ref;
    }
    GtkWindow* window = active_window();
    if (window == nullptr) {
      return null_ref;  // no window: no surface to hold the pointer over
    }
    return m_objects.add_event(pointer_position(window));
  }

  auto event_location(cursor_ref event) -> point override {
    std::lock_guard lock(m_mutex);
    return m_objects.location(event);
  }

  void release(cursor_ref ref) override {
    std::lock_guard lock(m_mutex);
    m_objects.release(ref);
  }

  auto main_display_id() -> display_id override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    if (m_gdk == nullptr || !held) {
      return 0;
    }
    GtkWindow* window = active_window();
    return window != nullptr ? id_of(window) : 0;
  }

  auto associate_mouse_and_cursor_position(bool connected) -> bool override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    if (m_gdk == nullptr || !held) {
      return false;
    }
    if (connected) {
      release_pointer();
      return wl_display_flush(m_display) >= 0 || errno == EAGAIN;
    }
    if (m_locked != nullptr || m_relative != nullptr) {
      return true;
    }
    GtkWindow* window = active_window();
    wl_pointer* pointer = seat_pointer();
    if (window == nullptr || pointer == nullptr) {
      return false;
    }
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    wl_surface* wl_surf = surface != nullptr ? gdk_wayland_surface_get_wl_surface(surface) : nullptr;
    if (wl_surf == nullptr) {
      return false;
    }
    m_hint = pointer_position(window);
    if (m_constraints != nullptr) {
      m_locked = zwp_pointer_constraints_v1_lock_pointer(m_constraints, wl_surf, pointer, nullptr,
                                                         ZWP_POINTER_CONSTRAINTS_V1_LIFETIME_PERSISTENT);
      m_surface = GDK_SURFACE(g_object_ref(surface));
    }
    if (m_relative_manager != nullptr) {
      m_relative = zwp_relative_pointer_manager_v1_get_relative_pointer(m_relative_manager, pointer);
      zwp_relative_pointer_v1_add_listener(m_relative, &k_relative_listener, this);
    }
    m_motion.clear();
    const bool sent = wl_display_flush(m_display) >= 0 || errno == EAGAIN;
    return sent && m_locked != nullptr && m_relative != nullptr;
  }

  auto hide_cursor(display_id display) -> bool override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    if (m_gdk == nullptr || !held || m_blank == nullptr) {
      return false;
    }
    GtkWindow* window = window_with_id(display);
    if (window == nullptr) {
      return false;
    }
    if (auto [widgets, first] = m_hidden.hide(display); first) {
      blank_cursors(GTK_WIDGET(window), widgets);
    }
    return true;
  }

  auto show_cursor(display_id display) -> bool override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    if (m_gdk == nullptr || !held) {
      return false;
    }
    return m_hidden.show(display, [](hidden_widgets& widgets) { restore_cursors(widgets); });
  }

  auto warp_cursor(point position) -> bool override {
    std::lock_guard lock(m_mutex);
    main_context_held held;
    // A free pointer cannot be moved by a client; a held one comes back to
    // the hint when it is released.
    if (m_gdk == nullptr || !held || m_locked == nullptr || !std::isfinite(position.x) || !std::isfinite(position.y)) {
      return false;
    }
    m_hint = position;
    send_hint();
    return wl_display_flush(m_display) >= 0 || errno == EAGAIN;
  }

  void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) override {
    std::lock_guard lock(m_mutex);
    if (m_gdk == nullptr) {
      return;
    }
    read_pending_events();
    m_motion.take(dx, dy);
  }

 private:
  using hidden_widgets = std::list<blanked_widget>;  // stable addresses for the handlers

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<wayland_cursor_system*>(data);
    if (std::strcmp(interface, zwp_pointer_constraints_v1_interface.name) == 0 && self->m_constraints == nullptr) {
      self->m_constraints = static_cast<zwp_pointer_constraints_v1*>(
          wl_registry_bind(registry, name, &zwp_pointer_constraints_v1_interface, 1));
    } else if (std::strcmp(interface, zwp_relative_pointer_manager_v1_interface.name) == 0 &&
               self->m_relative_manager == nullptr) {
      self->m_relative_manager = static_cast<zwp_relative_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_relative_pointer_manager_v1_interface, 1));
    }
  }

  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

  static void on_relative_motion(void* data, zwp_relative_pointer_v1*, std::uint32_t, std::uint32_t, wl_fixed_t,
                                 wl_fixed_t, wl_fixed_t dx_unaccel, wl_fixed_t dy_unaccel) {
    auto* self = static_cast<wayland_cursor_system*>(data);
    self->m_motion.add(wl_fixed_to_double(dx_unaccel), wl_fixed_to_double(dy_unaccel));
  }

  static constexpr wl_registry_listener k_registry_listener{.global = on_global, .global_remove = on_global_remove};
  static constexpr zwp_relative_pointer_v1_listener k_relative_listener{.relative_motion = on_relative_motion};

  // The application's window: the active one, else the first shown one.
  static auto active_window() -> GtkWindow* {
    GListModel* windows = gtk_window_get_toplevels();
    GtkWindow* first = nullptr;
    const guint count = g_list_model_get_n_items(windows);
    for (guint i = 0; i < count; ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
      g_object_unref(window);  // the list keeps it
      if (!gtk_widget_get_realized(GTK_WIDGET(window))) {
        continue;
      }
      if (gtk_window_is_active(window)) {
        return window;
      }
      if (first == nullptr) {
        first = window;
      }
    }
    return first;
  }

  auto id_of(GtkWindow* window) -> display_id {
    auto id = static_cast<display_id>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), k_display_key)));
    if (id == 0) {
      id = m_next_display++;
      g_object_set_data(G_OBJECT(window), k_display_key, GUINT_TO_POINTER(id));
    }
    return id;
  }

  static auto window_with_id(display_id id) -> GtkWindow* {
    GListModel* windows = gtk_window_get_toplevels();
    const guint count = g_list_model_get_n_items(windows);
    for (guint i = 0; i < count; ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
      g_object_unref(window);
      if (id != 0 && GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), k_display_key)) == id) {
        return window;
      }
    }
    return nullptr;
  }

  auto seat_device() const -> GdkDevice* {
    GdkSeat* seat = gdk_display_get_default_seat(m_gdk);
    return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  }

  auto seat_pointer() const -> wl_pointer* {
    GdkDevice* device = seat_device();
    return device != nullptr ? gdk_wayland_device_get_wl_pointer(device) : nullptr;
  }

  // The pointer in the window's surface coordinates (the last position the
  // window saw when the pointer is elsewhere).
  auto pointer_position(GtkWindow* window) const -> point {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkDevice* device = seat_device();
    double x = 0.0;
    double y = 0.0;
    if (surface != nullptr && device != nullptr) {
      gdk_surface_get_device_position(surface, device, &x, &y, nullptr);
    }
    return {x, y};
  }

  void send_hint() {
    if (m_locked == nullptr || m_surface == nullptr || gdk_surface_is_destroyed(m_surface)) {
      return;
    }
    zwp_locked_pointer_v1_set_cursor_position_hint(m_locked, wl_fixed_from_double(m_hint.x),
                                                   wl_fixed_from_double(m_hint.y));
    // The hint is surface state: it takes effect with the next commit,
    // which must come before the lock goes.
    wl_surface_commit(gdk_wayland_surface_get_wl_surface(m_surface));
  }

  void release_pointer() {
    if (m_locked != nullptr) {
      send_hint();
      zwp_locked_pointer_v1_destroy(m_locked);
      m_locked = nullptr;
    }
    if (m_relative != nullptr) {
      zwp_relative_pointer_v1_destroy(m_relative);
      m_relative = nullptr;
    }
    g_clear_object(&m_surface);
  }

  // Reads what the compositor has sent without waiting, and dispatches our
  // queue only; the toolkit's events stay queued for its own loop.
  void read_pending_events() {
    while (wl_display_prepare_read_queue(m_display, m_queue) != 0) {
      // A broken connection keeps its queue: stop there.
      if (wl_display_dispatch_queue_pending(m_display, m_queue) < 0) {
        return;
      }
    }
    wl_display_flush(m_display);
    pollfd fd{.fd = wl_display_get_fd(m_display), .events = POLLIN, .revents = 0};
    if (poll(&fd, 1, 0) > 0) {
      wl_display_read_events(m_display);
    } else {
      wl_display_cancel_read(m_display);
    }
    wl_display_dispatch_queue_pending(m_display, m_queue);
  }

  void blank_cursors(GtkWidget* widget, std::list<blanked_widget>& out) {
    blanked_widget& entry = out.emplace_back();
    entry.widget = GTK_WIDGET(g_object_ref(widget));
    entry.blank = m_blank;
    if (GdkCursor* own = gtk_widget_get_cursor(widget)) {
      entry.restore = GDK_CURSOR(g_object_ref(own));
    }
    gtk_widget_set_cursor(widget, m_blank);
    entry.handler = g_signal_connect(widget, "notify::cursor", G_CALLBACK(keep_blank), &entry);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
      blank_cursors(child, out);
    }
  }

  static void restore_cursors(std::list<blanked_widget>& widgets) {
    for (blanked_widget& entry : widgets) {
      g_signal_handler_disconnect(entry.widget, entry.handler);
      // A widget that has left its window since keeps what it has.
      if (gtk_widget_get_root(entry.widget) != nullptr && gtk_widget_get_cursor(entry.widget) == entry.blank) {
        gtk_widget_set_cursor(entry.widget, entry.restore);
      }
      g_clear_object(&entry.restore);
      g_object_unref(entry.widget);
    }
    widgets.clear();
  }

  std::mutex m_mutex;
  GdkDisplay* m_gdk = nullptr;
  wl_display* m_display = nullptr;
  wl_event_queue* m_queue = nullptr;
  wl_display* m_wrapper = nullptr;
  wl_registry* m_registry = nullptr;
  zwp_pointer_constraints_v1* m_constraints = nullptr;
  zwp_relative_pointer_manager_v1* m_relative_manager = nullptr;
  zwp_locked_pointer_v1* m_locked = nullptr;
  zwp_relative_pointer_v1* m_relative = nullptr;
  GdkSurface* m_surface = nullptr;
  point m_hint{};
  GdkCursor* m_blank = nullptr;
  hide_nesting<hidden_widgets> m_hidden;
  cursor_objects m_objects;
  display_id m_next_display = 1;
  motion_accumulator m_motion;
};

}  // namespace

auto make_wayland_cursor_system() -> std::unique_ptr<cursor_system> {
  return std::make_unique<wayland_cursor_system>();
}

}  // namespace dorvan::platform
