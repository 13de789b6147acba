/*
 * An in-memory cursor system that logs calls and answers from values set by the test. Each
 * operation first goes through record, which logs it and may throw or yield, and only then touches
 * the state. One mutex guards the log, the settings and the list of live objects. Since record and
 * the operation's own work lock separately, calls from other threads can fall between them.
 */
#include "platform/cursor_fake.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <thread>

namespace dorvan::platform {
namespace {

auto number(double value) -> std::string {
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), end);
}

auto handle(cursor_ref ref) -> std::string {
  return std::to_string(static_cast<std::uintptr_t>(ref));
}

}  // namespace

// Must be called without m_mutex held, because it takes the lock itself and the mutex is not
// recursive.
void fake_cursor_system::record(std::string_view operation, std::string call) {
  bool yield = false;
  bool fail = false;
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    // Both settings are read under the lock but acted on after it is released, so a yield really
    // lets other threads in.
    yield = m_yield;
    fail = !m_throw_on.empty() && m_throw_on == operation;
  }
  // The call is already logged here, but the operation's own work has not run: a throwing
  // warp_cursor leaves the position unchanged.
  if (fail) {
    throw std::runtime_error("fake cursor system: " + std::string(operation) + " failed");
  }
  if (yield) {
    std::this_thread::yield();
  }
}

auto fake_cursor_system::create_event_source() -> cursor_ref {
  record("create_event_source", "create_event_source");
  std::lock_guard lock(m_mutex);
  // A refused creation uses up no number, so the next successful one still gets the next handle in
  // sequence.
  if (m_fail_source) {
    return null_ref;
  }
  m_objects.push_back({m_next_id, false, {}});
  return static_cast<cursor_ref>(m_next_id++);
}

auto fake_cursor_system::create_event(cursor_ref source) -> cursor_ref {
  record("create_event", "create_event(" + handle(source) + ")");
  std::lock_guard lock(m_mutex);
  if (m_fail_event) {
    return null_ref;
  }
  // Stores the position as it is now; a later warp_cursor or set_position does not change what
  // this event reports.
  m_objects.push_back({m_next_id, true, m_position});
  return static_cast<cursor_ref>(m_next_id++);
}

auto fake_cursor_system::event_location(cursor_ref event) -> point {
  record("event_location", "event_location(" + handle(event) + ")");
  std::lock_guard lock(m_mutex);
  auto found = std::ranges::find(m_objects, static_cast<std::uintptr_t>(event), &object::id);
  // An unknown or released handle gives the origin. null_ref is 0 and numbering starts at 1, so it
  // matches no object.
  return found != m_objects.end() ? found->position : point{};
}

void fake_cursor_system::release(cursor_ref object) {
  record("release", "release(" + handle(object) + ")");
  std::lock_guard lock(m_mutex);
  // Releasing an unknown handle is logged but removes nothing, so a second release shows up in
  // calls and not in live_objects.
  std::erase_if(m_objects, [object](const auto& o) { return o.id == static_cast<std::uintptr_t>(object); });
}

auto fake_cursor_system::main_display_id() -> display_id {
  record("main_display_id", "main_display_id");
  std::lock_guard lock(m_mutex);
  return m_main_display;
}

auto fake_cursor_system::associate_mouse_and_cursor_position(bool connected) -> bool {
  // Only the log remembers the requested state; the answer is always acceptance, as with hiding
  // and showing.
  record("associate_mouse_and_cursor_position",
         std::string("associate_mouse_and_cursor_position(") + (connected ? "true" : "false") + ")");
  return true;
}

auto fake_cursor_system::hide_cursor(display_id display) -> bool {
  record("hide_cursor", "hide_cursor(" + std::to_string(display) + ")");
  return true;
}

auto fake_cursor_system::show_cursor(display_id display) -> bool {
  record("show_cursor", "show_cursor(" + std::to_string(display) + ")");
  return true;
}

auto fake_cursor_system::warp_cursor(point position) -> bool {
  record("warp_cursor", "warp_cursor(" + number(position.x) + "," + number(position.y) + ")");
  std::lock_guard lock(m_mutex);
  m_position = position;
  return true;
}

void fake_cursor_system::last_mouse_delta(std::int32_t& dx, std::int32_t& dy) {
  record("last_mouse_delta", "last_mouse_delta");
  std::lock_guard lock(m_mutex);
  // Reading does not reset the movement, so repeated calls report the same values until set_delta
  // changes them.
  dx = m_dx;
  dy = m_dy;
}

void fake_cursor_system::set_position(point position) {
  std::lock_guard lock(m_mutex);
  m_position = position;
}

auto fake_cursor_system::position() const -> point {
  std::lock_guard lock(m_mutex);
  return m_position;
}

void fake_cursor_system::set_main_display(display_id display) {
  std::lock_guard lock(m_mutex);
  m_main_display = display;
}

void fake_cursor_system::set_delta(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(m_mutex);
  m_dx = dx;
  m_dy = dy;
}

void fake_cursor_system::fail_event_source(bool fail) {
  std::lock_guard lock(m_mutex);
  m_fail_source = fail;
}

void fake_cursor_system::fail_event(bool fail) {
  std::lock_guard lock(m_mutex);
  m_fail_event = fail;
}

void fake_cursor_system::throw_on(std::string_view operation) {
  std::lock_guard lock(m_mutex);
  m_throw_on = operation;
}

void fake_cursor_system::set_yield(bool yield) {
  std::lock_guard lock(m_mutex);
  m_yield = yield;
}

auto fake_cursor_system::calls() const -> std::vector<std::string> {
  std::lock_guard lock(m_mutex);
  // Returns a copy made under the lock, so the caller can inspect it while other threads keep
  // recording.
  return m_calls;
}

void fake_cursor_system::clear_calls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

auto fake_cursor_system::live_objects() const -> std::size_t {
  std::lock_guard lock(m_mutex);
  return m_objects.size();
}

}  // namespace dorvan::platform
