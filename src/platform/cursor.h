#pragma once

// The system cursor as the pointer-lock commands see it: one operation per
// system service they call, promising no more than what those commands rely on.

#include <cstdint>
#include <memory>

namespace dorvan::platform {

// A position in global display coordinates (the space in which
// event_location reports and warp_cursor takes a position).
struct point {
  double x = 0.0;
  double y = 0.0;

  friend bool operator==(const point&, const point&) = default;
};

// Opaque handle of an event source or an event; `null_ref` means "none".
enum class cursor_ref : std::uintptr_t {};
inline constexpr cursor_ref null_ref{};

using display_id = std::uint32_t;

// Every operation may be called from any thread; implementations serialise
// what they need to.
class cursor_system {
 public:
  virtual ~cursor_system() = default;

  // An event source reading the combined state of all input devices;
  // `null_ref` when none can be created.
  virtual auto create_event_source() -> cursor_ref = 0;

  // An empty event from `source`; `null_ref` when none can be created.
  virtual auto create_event(cursor_ref source) -> cursor_ref = 0;

  // Where the cursor stood when `event` was created.
  virtual auto event_location(cursor_ref event) -> point = 0;

  // Releases a source or an event made by this object. Must not throw:
  // callers release from destructors.
  virtual void release(cursor_ref object) = 0;

  // The display whose cursor is hidden or shown. May change at any time,
  // so callers ask for it each time they need it.
  virtual auto main_display_id() -> display_id = 0;

  // false: mouse movement stops moving the cursor; true: it moves it again.
  // The result tells whether the system accepted the request.
  virtual auto associate_mouse_and_cursor_position(bool connected) -> bool = 0;

  // Hide and show nest: each hide needs one show. Results as above.
  virtual auto hide_cursor(display_id display) -> bool = 0;
  virtual auto show_cursor(display_id display) -> bool = 0;

  // Moves the cursor to `position` without generating mouse motion.
  virtual auto warp_cursor(point position) -> bool = 0;

  // The mouse movement the system reports. Callers set both outputs to 0
  // before the call.
  virtual void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) = 0;
};

// The X11 implementation on a connection of its own to the display named by
// `display_name` (nullptr: $DISPLAY). Without a display every source
// creation yields `null_ref` and every other call does nothing.
auto make_cursor_system(const char* display_name = nullptr) -> std::unique_ptr<cursor_system>;

}  // namespace dorvan::platform
