// The cursor on X11, through a display connection of its own so that it
// never shares state (or Xlib locks) with the toolkit's connection.
//
// Decoupling holds the pointer in place with four XFixes pointer barriers
// boxed tightly around it rather than with an active pointer grab: a grab
// from this connection would steal every button and wheel event from the
// application's window, while barriers stop only the motion. Raw relative
// motion (XInput2 raw events, taken before barriers or acceleration apply)
// goes on arriving and is accumulated until the next delta read, also when
// the barriers could not be placed. Raw events are selected only from
// decoupling to recoupling, so nothing piles up in the connection while the
// cursor moves freely. Barriers hold only relative devices (mice,
// touchpads); an absolute device (tablet, many virtual machines' pointers)
// still moves the hidden cursor, and its movement is taken from successive
// positions.

#include "platform/cursor.h"
#include "platform/cursor_shared.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#undef min
#undef max

namespace dorvan::platform {
namespace {

// Set by the error hook of our connections. Every request on such a
// connection is made, and its errors are read, by a thread that holds the
// owning object's mutex, so a per-thread slot is enough.
thread_local unsigned char t_last_error = 0;

// Installed per connection (an extension error hook sees every error of its
// display), so errors on our connection never reach the process-wide Xlib
// handler, which the toolkit owns and which by default ends the process.
auto record_error(Display*, xError* error, XExtCodes*, int* ret_code) -> int {
  t_last_error = error->errorCode;
  *ret_code = 0;
  return 1;
}

auto to_coordinate(double value) -> int {
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<int>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

class x11_cursor_system final : public cursor_system {
 public:
  explicit x11_cursor_system(const char* display_name) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { XInitThreads(); });

    m_display = XOpenDisplay(display_name);
    if (m_display == nullptr) {
      return;
    }
    m_root = DefaultRootWindow(m_display);

    int event_base = 0;
    int error_base = 0;
    int major = 5;
    int minor = 0;
    m_have_barriers = XFixesQueryExtension(m_display, &event_base, &error_base) &&
                      XFixesQueryVersion(m_display, &major, &minor) && major >= 5;

    int first_event = 0;
    int first_error = 0;
    if (XQueryExtension(m_display, "XInputExtension", &m_xi_opcode, &first_event, &first_error)) {
      int xi_major = 2;
      int xi_minor = 2;
      if (XIQueryVersion(m_display, &xi_major, &xi_minor) != Success || xi_major < 2 ||
          (xi_major == 2 && xi_minor < 1)) {
        m_xi_opcode = -1;
      }
    } else {
      m_xi_opcode = -1;
    }

    // Added last so that it comes first in the display's hook list.
    if (XExtCodes* codes = XAddExtension(m_display)) {
      XESetError(m_display, codes->extension, record_error);
    }
  }

  ~x11_cursor_system() override {
    if (m_display == nullptr) {
      return;
    }
    std::lock_guard lock(m_mutex);
    // Closing the connection would undo all of this as well; being
    // explicit keeps the server state tidy for long-lived displays.
    remove_barriers();
    m_hidden.for_each([this](display_id window, int count, hidden_display&) {
      for (; count > 0; --count) {
        XFixesShowCursor(m_display, window);
      }
    });
    XCloseDisplay(m_display);
  }

  x11_cursor_system(const x11_cursor_system&) = delete;
  auto operator=(const x11_cursor_system&) -> x11_cursor_system& = delete;

  auto create_event_source() -> cursor_ref override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr) {
      return null_ref;
    }
    return m_objects.add_source();
  }

  auto create_event(cursor_ref source) -> cursor_ref override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr || !m_objects.is_source(source)) {
      return null_ref;
    }
    const auto position = query_pointer();
    if (!position) {
      return null_ref;
    }
    return m_objects.add_event(*position);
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
    return m_display != nullptr ? static_cast<display_id>(m_root) : 0;
  }

  auto associate_mouse_and_cursor_position(bool connected) -> bool override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr) {
      return false;
    }
    if (connected) {
      remove_barriers();
      select_raw_motion(false);
      return synced_without_error();
    }
    if (m_decoupled) {
      return true;
    }
    // Raw motion is reported whether or not the barriers hold the pointer:
    // a lock that cannot pin the cursor still gives the page its movement.
    select_raw_motion(true);
    if (!m_have_barriers) {
      return false;
    }
    const auto position = query_pointer();
    if (!position) {
      return false;
    }
    const int x = static_cast<int>(position->x);
    const int y = static_cast<int>(position->y);
    constexpr int far = 32767;
    t_last_error = 0;
    // A barrier on column x stops motion between columns x-1 and x, so
    // the lines x and x+1 (and likewise for rows) leave exactly one pixel.
    m_barriers = {
        XFixesCreatePointerBarrier(m_display, m_root, x, 0, x, far, 0, 0, nullptr),
        XFixesCreatePointerBarrier(m_display, m_root, x + 1, 0, x + 1, far, 0, 0, nullptr),
        XFixesCreatePointerBarrier(m_display, m_root, 0, y, far, y, 0, 0, nullptr),
        XFixesCreatePointerBarrier(m_display, m_root, 0, y + 1, far, y + 1, 0, 0, nullptr),
    };
    m_decoupled = true;
    if (!synced_without_error()) {
      remove_barriers();
      XSync(m_display, False);
      return false;
    }
    return true;
  }

  auto hide_cursor(display_id display) -> bool override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr) {
      return false;
    }
    t_last_error = 0;
    XFixesHideCursor(m_display, display);
    (void)m_hidden.hide(display);
    if (!synced_without_error()) {
      m_hidden.undo_hide(display);
      return false;
    }
    return true;
  }

  auto show_cursor(display_id display) -> bool override {
    std::lock_guard lock(m_mutex);
    // Showing what this connection never hid is an X protocol error.
    if (m_display == nullptr || !m_hidden.show(display, [](hidden_display&) {})) {
      return false;
    }
    t_last_error = 0;
    XFixesShowCursor(m_display, display);
    return synced_without_error();
  }

  auto warp_cursor(point position) -> bool override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr) {
      return false;
    }
    t_last_error = 0;
    XWarpPointer(m_display, None, m_root, 0, 0, 0, 0, to_coordinate(position.x), to_coordinate(position.y));
    return synced_without_error();
  }

  void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) override {
    std::lock_guard lock(m_mutex);
    if (m_display == nullptr) {
      return;
    }
    drain_events();
    m_motion.take(dx, dy);
  }

 private:
  struct source_axes {
    std::array<double, 2> scale{};  // 0: relative axis
    std::array<std::optional<double>, 2> last{};
  };

  // The server keeps the hide count: nothing to hold per display.
  struct hidden_display {};

  auto query_pointer() -> std::optional<point> {
    Window root_return = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(m_display, m_root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      return std::nullopt;  // the pointer is on another screen
    }
    return point{double(root_x), double(root_y)};
  }

  void remove_barriers() {
    if (!m_decoupled) {
      return;
    }
    for (PointerBarrier barrier : m_barriers) {
      if (barrier != None) {
        XFixesDestroyPointerBarrier(m_display, barrier);
      }
    }
    m_barriers = {};
    m_decoupled = false;
  }

  void select_raw_motion(bool on) {
    if (m_xi_opcode < 0) {
      return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    if (on) {
      XISetMask(bits.data(), XI_RawMotion);
      // Positions from before belong to an earlier lock.
      for (auto& [source, axes] : m_sources) {
        axes.last = {};
      }
    }
    // Master devices only: each slave's motion then arrives once.
    XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = int(bits.size()), .mask = bits.data()};
    XISelectEvents(m_display, m_root, &mask, 1);
  }

  void drain_events() {
    // Reads what has arrived without waiting for the server.
    while (XEventsQueued(m_display, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      XGenericEventCookie& cookie = event.xcookie;
      if (cookie.type != GenericEvent || cookie.extension != m_xi_opcode || !XGetEventData(m_display, &cookie)) {
        continue;
      }
      if (cookie.evtype == XI_RawMotion) {
        add_raw_motion(*static_cast<const XIRawEvent*>(cookie.data));
      }
      XFreeEventData(m_display, &cookie);
    }
  }

  void add_raw_motion(const XIRawEvent& raw) {
    source_axes& axes = axes_of(raw.sourceid);
    // raw_values holds one entry per set bit of the mask, in bit order.
    const double* value = raw.raw_values;
    const int bits = std::min(raw.valuators.mask_len * 8, 2);
    for (int axis = 0; axis < bits; ++axis) {
      if (!XIMaskIsSet(raw.valuators.mask, axis)) {
        continue;
      }
      const double v = *value++;
      double moved = v;
      if (axes.scale[axis] != 0.0) {
        // An absolute device (tablet, touch screen, many virtual
        // machines' pointers) reports positions: its movement is the
        // difference, turned from device units into pixels.
        moved = axes.last[axis] ? (v - *axes.last[axis]) * axes.scale[axis] : 0.0;
        axes.last[axis] = v;
      }
      m_motion.add(axis == 0 ? moved : 0.0, axis == 1 ? moved : 0.0);
    }
  }

  // Whether the source device's x and y axes are absolute, asked of the
  // server once per device.
  auto axes_of(int source) -> source_axes& {
    if (auto found = m_sources.find(source); found != m_sources.end()) {
      return found->second;
    }
    source_axes axes;
    int count = 0;
    if (XIDeviceInfo* info = XIQueryDevice(m_display, source, &count)) {
      Screen* screen = DefaultScreenOfDisplay(m_display);
      for (int i = 0; i < info->num_classes; ++i) {
        if (info->classes[i]->type != XIValuatorClass) {
          continue;
        }
        const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info->classes[i]);
        if (valuator->number < 2 && valuator->mode == XIModeAbsolute && valuator->max > valuator->min) {
          const int pixels = valuator->number == 0 ? WidthOfScreen(screen) : HeightOfScreen(screen);
          axes.scale[valuator->number] = pixels / (valuator->max - valuator->min);
        }
      }
      XIFreeDeviceInfo(info);
    }
    t_last_error = 0;  // a device unplugged meanwhile: treat it as relative
    return m_sources.emplace(source, axes).first->second;
  }

  auto synced_without_error() -> bool {
    XSync(m_display, False);
    const bool ok = t_last_error == 0;
    t_last_error = 0;
    return ok;
  }

  std::mutex m_mutex;
  Display* m_display = nullptr;
  Window m_root = None;
  int m_xi_opcode = -1;
  bool m_have_barriers = false;
  bool m_decoupled = false;
  std::array<PointerBarrier, 4> m_barriers{};
  hide_nesting<hidden_display> m_hidden;
  cursor_objects m_objects;
  std::map<int, source_axes> m_sources;
  motion_accumulator m_motion;
};

}  // namespace

auto make_cursor_system(const char* display_name) -> std::unique_ptr<cursor_system> {
  return std::make_unique<x11_cursor_system>(display_name);
}

}  // namespace dorvan::platform
