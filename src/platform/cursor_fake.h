#pragma once

// A recording cursor_system for tests: remembers every call in order and
// lets the test choose what the system reports or which creation fails.

#include "platform/cursor.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::platform {

// All members are thread-safe.
//
// Calls are recorded as text: "create_event_source", "create_event(1)",
// "event_location(2)", "release(1)", "main_display_id",
// "associate_mouse_and_cursor_position(false)", "hide_cursor(7)",
// "show_cursor(7)", "warp_cursor(10.5,-3)", "last_mouse_delta". Handles are
// numbered from 1 in order of creation.
class fake_cursor_system final : public cursor_system {
 public:
  auto create_event_source() -> cursor_ref override;
  auto create_event(cursor_ref source) -> cursor_ref override;
  auto event_location(cursor_ref event) -> point override;
  void release(cursor_ref object) override;
  auto main_display_id() -> display_id override;
  auto associate_mouse_and_cursor_position(bool connected) -> bool override;
  auto hide_cursor(display_id display) -> bool override;
  auto show_cursor(display_id display) -> bool override;
  auto warp_cursor(point position) -> bool override;
  void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) override;

  // The cursor position; an event created later reports it. warp_cursor
  // moves it too.
  void set_position(point position);
  auto position() const -> point;
  void set_main_display(display_id display);
  // What every later last_mouse_delta reports.
  void set_delta(std::int32_t dx, std::int32_t dy);
  void fail_event_source(bool fail);
  void fail_event(bool fail);
  // The named operation (as in the record, without arguments) throws
  // std::runtime_error after being recorded; empty: none does.
  void throw_on(std::string_view operation);
  // Yield the thread inside every call, to let races show.
  void set_yield(bool yield);

  auto calls() const -> std::vector<std::string>;
  void clear_calls();
  // Sources and events created and not yet released.
  auto live_objects() const -> std::size_t;

 private:
  void record(std::string_view operation, std::string call);

  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  struct object {
    std::uintptr_t id;
    bool is_event;
    point position;
  };
  std::vector<object> m_objects;
  std::uintptr_t m_next_id = 1;
  point m_position{};
  display_id m_main_display = 1;
  std::int32_t m_dx = 0;
  std::int32_t m_dy = 0;
  bool m_fail_source = false;
  bool m_fail_event = false;
  bool m_yield = false;
  std::string m_throw_on;
};

}  // namespace dorvan::platform
