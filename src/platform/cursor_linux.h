#pragma once

// The cursor on Linux desktops, where the toolkit's display decides which
// window system the cursor belongs to.

#include <memory>

#include "platform/cursor.h"

namespace dorvan::platform {

// The implementation for the toolkit's display, chosen on the first call
// (which must come after the toolkit has opened its display): on a Wayland
// display the Wayland implementation below, on any other the X11
// implementation of make_cursor_system on $DISPLAY.
auto make_toolkit_cursor_system() -> std::unique_ptr<cursor_system>;

// The Wayland implementation, on the toolkit's own Wayland connection and
// the application's window (see cursor_wayland.md for what each call maps
// to). Without a Wayland display every source creation yields `null_ref`
// and every other call does nothing. Calls that touch the window (event
// creation, the display id, decoupling, hiding and showing, warping) need
// the toolkit's main context: on a thread that cannot take it they fail
// (`null_ref`, 0 or false). The delta read works from any thread.
auto make_wayland_cursor_system() -> std::unique_ptr<cursor_system>;

}  // namespace dorvan::platform
