// The Wayland cursor layer against a real compositor: run inside a session
// of its own (tests/harness/wayland.py run ...), with a GTK window of its
// own and the seat's pointer moved by the virtual pointer client.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/cursor_linux.h"

namespace dorvan::platform {

// GoogleTest finds this overload by argument-dependent lookup, so it stands beside `point` and
// outside the anonymous namespace. A failed comparison then prints a position such as (400, 300).
void PrintTo(const point& p, std::ostream* out) {
  *out << "(" << p.x << ", " << p.y << ")";
}

namespace {

// Runs the main loop until `done` or the time-out; tells whether it came.
auto iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    -> bool {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds returns without running
  // the loop. It runs once per pass and may have side effects, as the delta test's does.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // FALSE keeps each iteration from blocking, so conditions that no main loop event announces
    // are still polled about every 10 ms.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The test client that gives the seat a pointer ("abs"/"rel" lines, "ok").
class virtual_pointer {
 public:
  // Without the variable, a started process or a first line of "ready", m_ready stays false and
  // the fixture skips its tests.
  virtual_pointer() {
    const char* binary = std::getenv("DORVAN_VIRTUAL_POINTER");
    if (binary == nullptr) {
      return;
    }
    GError* error = nullptr;
    m_process =
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                         &error, binary, nullptr);
    if (m_process == nullptr) {
      g_clear_error(&error);
      return;
    }
    m_out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
    m_ready = read_line() == "ready";
  }
  ~virtual_pointer() {
    if (m_process != nullptr) {
      // Closing the pipe comes before the wait: the client sees the end of its input and can exit,
      // while g_subprocess_wait blocks until it has.
      g_output_stream_close(g_subprocess_get_stdin_pipe(m_process), nullptr, nullptr);
      g_subprocess_wait(m_process, nullptr, nullptr);
      g_clear_object(&m_out);
      g_object_unref(m_process);
    }
  }
  virtual_pointer(const virtual_pointer&) = delete;
  auto operator=(const virtual_pointer&) -> virtual_pointer& = delete;

  auto ready() const -> bool { return m_ready; }
  // Needs a started process, which ready() implies. Waiting for "ok" keeps commands in step, and a
  // failed write returns without blocking on a reply.
  auto send(const std::string& line) -> bool {
    const std::string text = line + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(m_process);
    return g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, nullptr) &&
           g_output_stream_flush(in, nullptr, nullptr) && read_line() == "ok";
  }

 private:
  // End of stream and read errors both give an empty string, which matches neither "ready" nor
  // "ok".
  auto read_line() -> std::string {
    char* line = g_data_input_stream_read_line_utf8(m_out, nullptr, nullptr, nullptr);
    std::string out = line != nullptr ? line : "";
    g_free(line);
    return out;
  }

  GSubprocess* m_process = nullptr;
  GDataInputStream* m_out = nullptr;
  bool m_ready = false;
};

// The window and the pointer client are shared by the suite, while each test gets its own cursor
// system, so hide counts and a held pointer don't carry over. The display id does, because it is
// stored on the window.
class wayland_cursor : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // On failure s_window stays null, which SetUp turns into a skip.
    if (!gtk_init_check()) {
      return;
    }
    s_window = GTK_WINDOW(gtk_window_new());
    s_child = gtk_drawing_area_new();
    gtk_window_set_child(s_window, s_child);
    gtk_window_present(s_window);
    // Mapped, then tiled over the whole output.
    iterate_until([] { return gtk_widget_get_mapped(GTK_WIDGET(s_window)) && gtk_widget_get_width(s_child) > 1000; });
    s_pointer = new virtual_pointer();
  }

  static void TearDownTestSuite() {
    delete s_pointer;
    s_pointer = nullptr;
    if (s_window != nullptr) {
      gtk_window_destroy(s_window);
      s_window = nullptr;
    }
  }

  void SetUp() override {
    if (s_window == nullptr || s_pointer == nullptr || !s_pointer->ready()) {
      GTEST_SKIP() << "needs a Wayland session with the virtual pointer client (tests/harness/wayland.py run)";
    }
    m_cursor = make_wayland_cursor_system();
  }

  // Where GTK sees the pointer over the window, once it has arrived at
  // `want` (or wherever it stands at the time-out).
  static auto pointer_at(point want) -> point {
    // Returning the last position seen, even after a time-out, lets the caller's EXPECT_EQ show
    // where the pointer really stood.
    point now;
    iterate_until([&] {
      GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      gdk_surface_get_device_position(gtk_native_get_surface(GTK_NATIVE(s_window)), device, &now.x, &now.y, nullptr);
      return now == want;
    });
    return now;
  }

  static auto move_to(int x, int y) -> bool {
    return s_pointer->send("abs " + std::to_string(x) + " " + std::to_string(y) + " 1920 1080");
  }

  static inline GtkWindow* s_window = nullptr;
  static inline GtkWidget* s_child = nullptr;
  static inline virtual_pointer* s_pointer = nullptr;
  std::unique_ptr<cursor_system> m_cursor;
};

TEST_F(wayland_cursor, held_pointer_reports_deltas_and_comes_back_at_the_hint) {
  // The first move makes the second a real change even if the pointer already stands at (400,
  // 300).
  ASSERT_TRUE(move_to(500, 400));
  ASSERT_TRUE(move_to(400, 300));
  ASSERT_EQ(pointer_at({400, 300}), (point{400, 300}));

  const cursor_ref source = m_cursor->create_event_source();
  const cursor_ref event = m_cursor->create_event(source);
  ASSERT_NE(event, null_ref);
  EXPECT_EQ(m_cursor->event_location(event), (point{400, 300}));
  m_cursor->release(event);
  m_cursor->release(source);

  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(false));
  // The true result above means only that the requests were made and sent. This never-true
  // condition gives the compositor 200 ms to act on them.
  iterate_until([] { return false; }, std::chrono::milliseconds(200));
  // The fractions add up to whole pixels: 50.5 + 9.5 = 60 and -20.25 - 9.75 = -30. A read between
  // the two yields 50 and -20 and keeps 0.5 and -0.25, so the next yields 10 and -10.
  ASSERT_TRUE(s_pointer->send("rel 50.5 -20.25"));
  ASSERT_TRUE(s_pointer->send("rel 9.5 -9.75"));
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  iterate_until([&] {
    std::int32_t x = 0;
    std::int32_t y = 0;
    // Each read consumes what it reports, so the sums are kept outside the lambda.
    m_cursor->last_mouse_delta(x, y);
    dx += x;
    dy += y;
    return dx == 60 && dy == -30;
  });
  EXPECT_EQ(dx, 60);
  EXPECT_EQ(dy, -30);
  EXPECT_EQ(pointer_at({400, 300}), (point{400, 300})) << "the held pointer moved";

  // The release puts the pointer where the hint says. The compositor tells
  // the window only with the next motion, which then starts from there.
  EXPECT_TRUE(m_cursor->warp_cursor({600, 450}));
  // Sends the hint again and commits it before destroying the lock. With the lock gone, the next
  // warp is refused.
  EXPECT_TRUE(m_cursor->associate_mouse_and_cursor_position(true));
  EXPECT_FALSE(m_cursor->warp_cursor({100, 100})) << "a free pointer cannot be moved";
  // From the hint at (600, 450), this motion ends at (610, 460).
  ASSERT_TRUE(s_pointer->send("rel 10 10"));
  EXPECT_EQ(pointer_at({610, 460}), (point{610, 460}));

  // Free: no deltas any more.
  dx = 0;
  dy = 0;
  m_cursor->last_mouse_delta(dx, dy);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
}

TEST_F(wayland_cursor, hiding_nests_and_outlasts_the_widgets_own_cursors) {
  GdkCursor* crosshair = gdk_cursor_new_from_name("crosshair", nullptr);
  GdkCursor* text = gdk_cursor_new_from_name("text", nullptr);
  gtk_widget_set_cursor(s_child, crosshair);
  auto name_of = [](GtkWidget* widget) -> std::string {
    GdkCursor* c = gtk_widget_get_cursor(widget);
    return c == nullptr ? "(unset)" : gdk_cursor_get_name(c);
  };

  const display_id display = m_cursor->main_display_id();
  ASSERT_NE(display, 0U);
  // The first hide saves the crosshair and blanks the window and its child; the second only raises
  // the count to 2.
  EXPECT_TRUE(m_cursor->hide_cursor(display));
  EXPECT_TRUE(m_cursor->hide_cursor(display));
  EXPECT_EQ(name_of(GTK_WIDGET(s_window)), "none");
  EXPECT_EQ(name_of(s_child), "none");
  // The widget picks a cursor of its own while hidden: it stays hidden.
  gtk_widget_set_cursor(s_child, text);
  // No loop iteration is needed: the notify::cursor handler runs inside gtk_widget_set_cursor,
  // saves the text cursor for the restore and sets the blank one again.
  EXPECT_EQ(name_of(s_child), "none");

  EXPECT_TRUE(m_cursor->show_cursor(display));
  EXPECT_EQ(name_of(s_child), "none") << "one hide is still open";
  EXPECT_TRUE(m_cursor->show_cursor(display));
  // The window had no cursor before the hide, so a null one is restored. The child gets the text
  // cursor it chose last, not the crosshair.
  EXPECT_EQ(name_of(GTK_WIDGET(s_window)), "(unset)");
  EXPECT_EQ(name_of(s_child), "text");
  EXPECT_FALSE(m_cursor->show_cursor(display)) << "a show without a hide";
  EXPECT_FALSE(m_cursor->hide_cursor(display + 1000)) << "no such window";

  // The child is shared by the suite, so its cursor is reset for later tests.
  gtk_widget_set_cursor(s_child, nullptr);
  g_object_unref(crosshair);
  g_object_unref(text);
}

TEST_F(wayland_cursor, window_calls_fail_on_a_thread_without_the_main_context) {
  const cursor_ref source = m_cursor->create_event_source();
  // While this thread owns the default context, acquiring it on the other thread fails, though no
  // loop is running here.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  cursor_ref event = null_ref;
  // These three start at values the checks below reject, so a call that wrongly succeeds or never
  // runs is noticed.
  bool hidden = true;
  bool decoupled = true;
  display_id display = 1;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::thread other([&] {
    event = m_cursor->create_event(source);
    hidden = m_cursor->hide_cursor(1);
    decoupled = m_cursor->associate_mouse_and_cursor_position(false);
    display = m_cursor->main_display_id();
    m_cursor->last_mouse_delta(dx, dy);  // needs no toolkit call
  });
  // The join comes before the release, so the context stays taken for all of the calls and their
  // results are complete when checked.
  other.join();
  g_main_context_release(nullptr);
  EXPECT_EQ(event, null_ref);
  EXPECT_FALSE(hidden);
  EXPECT_FALSE(decoupled);
  EXPECT_EQ(display, 0U);
  EXPECT_EQ(dx, 0);
  m_cursor->release(source);
}

}  // namespace
}  // namespace dorvan::platform
