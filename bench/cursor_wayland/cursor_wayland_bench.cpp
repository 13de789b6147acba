// Time of one delta read on the Wayland cursor layer, against its floors
// and the X11 layer as a peer. Run under run.py, which provides a headless
// compositor (WAYLAND_DISPLAY) and an X server (DISPLAY).

#include <benchmark/benchmark.h>
#include <gdk/wayland/gdkwayland.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/cursor_linux.h"

namespace {

using namespace dorvan;

auto wayland_display() -> wl_display* {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display) ? gdk_wayland_display_get_wl_display(display) : nullptr;
}

// The layer's read: the call get_mouse_delta makes while locked.
void wayland_layer(benchmark::State& state) {
  auto cursor = platform::make_wayland_cursor_system();
  for (auto _ : state) {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    cursor->last_mouse_delta(dx, dy);
    benchmark::DoNotOptimize(dx + dy);
  }
}

// Floor: the one system call a read that does not wait must make.
void floor_poll(benchmark::State& state) {
  pollfd fd{.fd = wl_display_get_fd(wayland_display()), .events = POLLIN, .revents = 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(poll(&fd, 1, 0));
  }
}

// Floor: libwayland's non-blocking read and dispatch of a private queue.
void floor_private_queue(benchmark::State& state) {
  wl_display* display = wayland_display();
  wl_event_queue* queue = wl_display_create_queue(display);
  for (auto _ : state) {
    while (wl_display_prepare_read_queue(display, queue) != 0) {
      wl_display_dispatch_queue_pending(display, queue);
    }
    pollfd fd{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    if (poll(&fd, 1, 0) > 0) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    benchmark::DoNotOptimize(wl_display_dispatch_queue_pending(display, queue));
  }
  wl_event_queue_destroy(queue);
}

// Peer: the X11 layer's read on its own connection.
void x11_layer(benchmark::State& state) {
  auto cursor = platform::make_cursor_system(nullptr);
  for (auto _ : state) {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    cursor->last_mouse_delta(dx, dy);
    benchmark::DoNotOptimize(dx + dy);
  }
}

BENCHMARK(wayland_layer);
BENCHMARK(floor_poll);
BENCHMARK(floor_private_queue);
BENCHMARK(x11_layer);

}  // namespace

auto main(int argc, char** argv) -> int {
  if (!gtk_init_check() || wayland_display() == nullptr) {
    std::fprintf(stderr, "needs a Wayland display (run it through bench/cursor_wayland/run.py)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
