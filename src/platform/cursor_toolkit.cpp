// Chooses the cursor implementation by the toolkit's display: the cursor
// that moves over our window belongs to the window system the toolkit
// talks to. On a Wayland session an X11 connection would reach at best the
// compatibility X server, whose pointer is not the one over our window.

#include <gdk/wayland/gdkwayland.h>

#include <atomic>
#include <mutex>

#include "platform/cursor_linux.h"

namespace dorvan::platform {
namespace {

class toolkit_cursor_system final : public cursor_system {
 public:
  auto create_event_source() -> cursor_ref override { return chosen().create_event_source(); }
  auto create_event(cursor_ref source) -> cursor_ref override { return chosen().create_event(source); }
  auto event_location(cursor_ref event) -> point override { return chosen().event_location(event); }
  void release(cursor_ref object) override {
    // Nothing was made by an implementation not yet chosen.
    if (m_chosen.test()) {
      m_impl->release(object);
    }
  }
  auto main_display_id() -> display_id override { return chosen().main_display_id(); }
  auto associate_mouse_and_cursor_position(bool connected) -> bool override {
    return chosen().associate_mouse_and_cursor_position(connected);
  }
  auto hide_cursor(display_id display) -> bool override { return chosen().hide_cursor(display); }
  auto show_cursor(display_id display) -> bool override { return chosen().show_cursor(display); }
  auto warp_cursor(point position) -> bool override { return chosen().warp_cursor(position); }
  void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) override { chosen().last_mouse_delta(dx, dy); }

 private:
  auto chosen() -> cursor_system& {
    std::call_once(m_once, [this] {
      GdkDisplay* display = gdk_display_get_default();
      if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
        m_impl = make_wayland_cursor_system();
      } else {
        m_impl = make_cursor_system(nullptr);
      }
      m_chosen.test_and_set();
    });
    return *m_impl;
  }

  std::once_flag m_once;
  std::atomic_flag m_chosen;
  std::unique_ptr<cursor_system> m_impl;
};

}  // namespace

auto make_toolkit_cursor_system() -> std::unique_ptr<cursor_system> {
  return std::make_unique<toolkit_cursor_system>();
}

}  // namespace dorvan::platform
