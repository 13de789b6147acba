// A pointer for a headless compositor's seat, driven from standard input, so
// that end-to-end tests can move the pointer of a Wayland session.
//
//   abs X Y W H   move to (X, Y) within a W by H extent spanning the outputs
//   rel DX DY     relative motion
//
// Each command is sent as one frame and answered with "ok" on standard
// output once the compositor has handled it; "ready" comes first, when the
// seat has the pointer. Ends at end of input.

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "virtual-pointer-v1-client-protocol.h"

namespace {

struct globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    g->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener k_registry_listener{.global = on_global, .global_remove = on_global_remove};

auto now_ms() -> std::uint32_t {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

auto main() -> int {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "virtual_pointer: cannot connect to the compositor\n");
    return 1;
  }
  globals g;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &k_registry_listener, &g);
  wl_display_roundtrip(display);
  if (g.manager == nullptr || g.seat == nullptr) {
    std::fprintf(stderr, "virtual_pointer: the compositor offers no virtual pointers\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.manager, g.seat);
  wl_display_roundtrip(display);
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "abs") {
      std::uint32_t x = 0, y = 0, w = 0, h = 0;
      in >> x >> y >> w >> h;
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, w, h);
    } else if (command == "rel") {
      double dx = 0, dy = 0;
      in >> dx >> dy;
      zwlr_virtual_pointer_v1_motion(pointer, now_ms(), wl_fixed_from_double(dx), wl_fixed_from_double(dy));
    } else {
      std::cout << "error: unknown command" << std::endl;
      continue;
    }
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0) {
      std::fprintf(stderr, "virtual_pointer: the connection failed\n");
      return 1;
    }
    std::cout << "ok" << std::endl;
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwlr_virtual_pointer_manager_v1_destroy(g.manager);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
