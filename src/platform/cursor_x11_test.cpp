#include "platform/cursor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

// Last: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>

namespace dorvan::platform {

void PrintTo(const point& p, std::ostream* out) {
  *out << "(" << p.x << ", " << p.y << ")";
}

namespace {

// Uses $DISPLAY when set; otherwise starts an Xvfb of its own on a display
// number that Xvfb picks itself (-displayfd), so parallel runs don't collide.
class x11_cursor : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      return;
    }
    s_xvfb = std::make_unique<test_support::forked_child>([](int out) -> int {
      // Xvfb writes its display number to the pipe, which outlives the exec.
      fcntl(out, F_SETFD, 0);
      const std::string fd = std::to_string(out);
      // A second screen lets a test put the pointer where no barrier can
      // hold it; -noreset keeps the server from resetting between tests,
      // when the last client closes its connection.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-screen", "1", "640x480x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      return 127;
    });
    std::string number;
    for (std::string c; (c = s_xvfb->read_some(1)).size() == 1 && c != "\n";) {
      number += c;
    }
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // The number is written once the server listens; a connection is still
    // the only proof that it accepts clients, so wait for one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Display* probe = nullptr;
    while ((probe = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(probe, nullptr) << "Xvfb accepts no connection on :" << number;
    XCloseDisplay(probe);
  }

  static void TearDownTestSuite() {
    if (s_xvfb) {
      s_xvfb->kill(SIGTERM);
      s_xvfb->wait();
      s_xvfb.reset();
      unsetenv("DISPLAY");
    }
  }

  void SetUp() override {
    m_observer = XOpenDisplay(nullptr);
    ASSERT_NE(m_observer, nullptr);
    m_cursor = make_cursor_system();
  }

  void TearDown() override {
    m_cursor.reset();
    if (m_observer != nullptr) {
      XCloseDisplay(m_observer);
    }
  }

  // Where the pointer is, seen from another client.
  auto pointer() -> point {
    Window root = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    XQueryPointer(m_observer, DefaultRootWindow(m_observer), &root, &child, &x, &y, &wx, &wy, &mask);
    return {double(x), double(y)};
  }

  // Waits up to a second for the pointer to leave `from`.
  auto pointer_moved_from(point from) -> point {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    point now = pointer();
    while (now == from && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = pointer();
    }
    return now;
  }

  // Sums delta reads until `want` is reached or a second has passed.
  auto read_delta_until(std::int32_t want_dx, std::int32_t want_dy) -> std::pair<std::int64_t, std::int64_t> {
    std::int64_t sum_dx = 0;
    std::int64_t sum_dy = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    do {
      std::int32_t dx = 0;
      std::int32_t dy = 0;
      m_cursor->last_mouse_delta(dx, dy);
      sum_dx += dx;
      sum_dy += dy;
      if (sum_dx == want_dx && sum_dy == want_dy) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return {sum_dx, sum_dy};
  }

  static inline std::unique_ptr<test_support::forked_child> s_xvfb;
  Display* m_observer = nullptr;
  std::unique_ptr<cursor_system> m_cursor;
};

TEST_F(x11_cursor, event_reports_the_pointer_position) {
  ASSERT_TRUE(m_cursor->warp_cursor({123, 45}));
  const cursor_ref source = m_cursor->create_event_source();
  ASSERT_NE(source, null_ref);
  const cursor_ref event = m_cursor->create_event(source);
  m_cursor->release(source);
  ASSERT_NE(event, null_ref);
  EXPECT_EQ(m_cursor->event_location(event), (point{123, 45}));
  m_cursor->release(event);
  EXPECT_EQ(m_cursor->create_event(source), null_ref) << "a released source makes no events";
}

TEST_F(x11_cursor, hide_and_show_nest_and_reject_unmatched_show) {
  const display_id display = m_cursor->main_display_id();
  EXPECT_EQ(display, DefaultRootWindow(m_observer));
  EXPECT_TRUE(m_cursor->hide_cursor(display));
  EXPECT_TRUE(m_cursor->hide_cursor(display));
  EXPECT_TRUE(m_cursor->show_cursor(display));
  EXPECT_TRUE(m_cursor->show_cursor(display));
  EXPECT_FALSE(m_cursor->show_cursor(display));
  EXPECT_FALSE(m_cursor->hide_cursor(12345)) << "no such window; the error is reported, not fatal";
  EXPECT_TRUE(m_cursor->hide_cursor(display)) << "the connection survives an X error";
  EXPECT_TRUE(m_cursor->show_cursor(display));
}

TEST_F(x11_cursor, decoupled_pointer_stays_put_while_raw_motion_is_reported) {
  ASSERT_TRUE(m_cursor->warp_cursor({400, 300}));
  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(false));
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  m_cursor->last_mouse_delta(dx, dy);  // whatever came before

  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "30", "-20"}), 0);
  EXPECT_EQ(read_delta_until(30, -20), (std::pair<std::int64_t, std::int64_t>{30, -20}));
  EXPECT_EQ(pointer(), (point{400, 300}));

  // Several moves between reads are summed; diagonal and large moves hold too.
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "-7", "5"}), 0);
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "-300", "250"}), 0);
  EXPECT_EQ(read_delta_until(-307, 255), (std::pair<std::int64_t, std::int64_t>{-307, 255}));
  EXPECT_EQ(pointer(), (point{400, 300}));

  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(true));
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "10", "10"}), 0);
  const point moved = pointer_moved_from({400, 300});
  EXPECT_GT(moved.x, 400);
  EXPECT_GT(moved.y, 300);

  ASSERT_TRUE(m_cursor->warp_cursor({400, 300}));
  EXPECT_EQ(pointer(), (point{400, 300}));
}

TEST_F(x11_cursor, raw_motion_is_reported_when_the_barriers_cannot_be_placed) {
  if (ScreenCount(m_observer) < 2) GTEST_SKIP() << "needs a display with two screens";
  // On the other screen the pointer cannot be boxed in on this one.
  XWarpPointer(m_observer, None, RootWindow(m_observer, 1), 0, 0, 0, 0, 100, 100);
  XSync(m_observer, False);
  EXPECT_FALSE(m_cursor->associate_mouse_and_cursor_position(false));
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  m_cursor->last_mouse_delta(dx, dy);

  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "30", "-20"}), 0);
  EXPECT_EQ(read_delta_until(30, -20), (std::pair<std::int64_t, std::int64_t>{30, -20}));

  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(true));
  XWarpPointer(m_observer, None, RootWindow(m_observer, 0), 0, 0, 0, 0, 400, 300);
  XSync(m_observer, False);
}

TEST_F(x11_cursor, decoupling_at_the_screen_corner_holds) {
  ASSERT_TRUE(m_cursor->warp_cursor({0, 0}));
  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(false));
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "50", "40"}), 0);
  EXPECT_EQ(read_delta_until(50, 40), (std::pair<std::int64_t, std::int64_t>{50, 40}));
  EXPECT_EQ(pointer(), (point{0, 0}));
  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(true));
}

TEST_F(x11_cursor, closing_the_connection_releases_the_pointer) {
  ASSERT_TRUE(m_cursor->warp_cursor({200, 200}));
  ASSERT_TRUE(m_cursor->associate_mouse_and_cursor_position(false));
  ASSERT_TRUE(m_cursor->hide_cursor(m_cursor->main_display_id()));
  m_cursor.reset();
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove_relative", "--", "20", "20"}), 0);
  EXPECT_GT(pointer_moved_from({200, 200}).x, 200);
}

TEST(x11_cursor_without_display, fails_cleanly) {
  auto cursor = make_cursor_system(":no-such-display");
  EXPECT_EQ(cursor->create_event_source(), null_ref);
  EXPECT_FALSE(cursor->associate_mouse_and_cursor_position(false));
  EXPECT_FALSE(cursor->hide_cursor(cursor->main_display_id()));
  EXPECT_FALSE(cursor->warp_cursor({1, 2}));
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  cursor->last_mouse_delta(dx, dy);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
}

}  // namespace
}  // namespace dorvan::platform
