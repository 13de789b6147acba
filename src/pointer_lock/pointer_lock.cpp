/*
 * Runs the lock, unlock and delta commands against the cursor system, with PointerLockState
 * deciding whether there is anything to do. Lock and unlock take a guard first and keep it through
 * their system calls, so other callers see a transition whole or not at all. The delta command
 * only tests the flag under the mutex and asks the system afterwards. A guard destroyed by a
 * passing exception marks the state, and each command checks that mark before it touches the
 * cursor.
 */
#include "pointer_lock/pointer_lock.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <string_view>
#include <utility>

namespace dorvan::pointer_lock {
namespace {

// Releases a source or an event when the scope ends, on every path.
class released {
 public:
  // Releases without a null test, so build it only for an object already compared with null_ref.
  released(platform::cursor_system& cursor, platform::cursor_ref object) : m_cursor(cursor), m_object(object) {}
  // A copy would release the same object twice.
  released(const released&) = delete;
  auto operator=(const released&) -> released& = delete;
  ~released() { m_cursor.release(m_object); }

 private:
  platform::cursor_system& m_cursor;
  platform::cursor_ref m_object;
};

auto failure(const char* message) -> std::unexpected<std::string> {
  return std::unexpected(std::string(message));
}

}  // namespace

// The count of exceptions in flight is kept so that the destructor reacts only to a new one: a
// guard made while one exception is already unwinding starts at 1 and poisons only if it sees 2.
PointerLockState::guard::guard(PointerLockState& state)
    : m_state(&state), m_lock(state.m_mutex), m_exceptions(std::uncaught_exceptions()) {}

// lock() moves its guard into the returned expected; the emptied one has a null state, so its
// destructor marks nothing.
PointerLockState::guard::guard(guard&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr)),
      m_lock(std::move(other.m_lock)),
      m_exceptions(other.m_exceptions) {}

PointerLockState::guard::~guard() {
  // m_lock is destroyed after this body, so the mark is still written under the mutex.
  if (m_state != nullptr && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) {
    m_state->m_poisoned = true;
  }
}

auto PointerLockState::lock() -> std::expected<guard, std::string> {
  guard held(*this);
  if (m_poisoned) {
    return failure(k_poisoned_message);
  }
  return held;
}

auto PointerLockState::is_locked() -> std::expected<bool, std::string> {
  bool poisoned = false;
  bool locked = false;
  {
    std::lock_guard held(m_mutex);
    poisoned = m_poisoned;
    locked = m_inner.locked;
  }
  if (poisoned) {
    return failure(k_poisoned_message);
  }
  return locked;
}

auto lock_cursor(PointerLockState& state) -> std::expected<void, std::string> {
  auto held = state.lock();
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  PointerLockInner& inner = **held;
  if (inner.locked) {
    return {};
  }
  platform::cursor_system& cursor = state.cursor();

  const platform::cursor_ref source = cursor.create_event_source();
  if (source == platform::null_ref) {
    return failure(k_event_source_message);
  }
  platform::cursor_ref event = platform::null_ref;
  {
    // The source is needed only to make the event. The inner scope releases it before the null
    // test below and also when create_event throws.
    released source_release(cursor, source);
    event = cursor.create_event(source);
  }
  if (event == platform::null_ref) {
    return failure(k_event_message);
  }
  // Declared after `held`, so the event is released first, while the mutex is still held.
  released event_release(cursor, event);

  inner.saved_position = cursor.event_location(event);
  const platform::display_id display = cursor.main_display_id();
  cursor.associate_mouse_and_cursor_position(false);
  cursor.hide_cursor(display);
  // Movement from before the lock must not reach the page.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  cursor.last_mouse_delta(dx, dy);
  // Set last, once every system call has returned.
  inner.locked = true;
  return {};
}

auto unlock_cursor(PointerLockState& state) -> std::expected<void, std::string> {
  auto held = state.lock();
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  PointerLockInner& inner = **held;
  if (!inner.locked) {
    return {};
  }
  platform::cursor_system& cursor = state.cursor();

  // Asked anew: the main display may have changed since the lock.
  const platform::display_id display = cursor.main_display_id();
  cursor.associate_mouse_and_cursor_position(true);
  cursor.show_cursor(display);
  if (inner.saved_position) {
    cursor.warp_cursor(*inner.saved_position);
  }
  // Drops the movement made while locked and not yet read, so the next
  // lock starts clean.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  cursor.last_mouse_delta(dx, dy);
  inner.locked = false;
  inner.saved_position.reset();
  return {};
}

auto get_mouse_delta(PointerLockState& state) -> std::expected<MouseDelta, std::string> {
  auto locked = state.is_locked();
  if (!locked) {
    return std::unexpected(std::move(locked.error()));
  }
  if (!*locked) {
    return MouseDelta{};
  }
  // Outside the mutex: a delta read may overlap a lock or an unlock.
  MouseDelta delta{};
  state.cursor().last_mouse_delta(delta.dx, delta.dy);
  return delta;
}

auto to_json(const MouseDelta& delta) -> std::string {
  // The longest answer, {"dx":-2147483648,"dy":-2147483648}, has 36
  // characters; up to 15 stay inside the string without any allocation.
  constexpr std::string_view k_dx = R"({"dx":)";
  constexpr std::string_view k_dy = R"(,"dy":)";
  constexpr std::size_t k_digits = 11;  // sign and ten digits
  std::array<char, k_dx.size() + k_digits + k_dy.size() + k_digits + 1> buffer;
  char* out = std::ranges::copy(k_dx, buffer.data()).out;
  // Eleven characters hold any 32-bit value, so to_chars cannot run out of room and its error code
  // needs no test. It returns the end of the digits, where the next piece starts: 0, 0 gives 6 + 1
  // + 6 + 1 + 1 = 15 characters.
  out = std::to_chars(out, out + k_digits, delta.dx).ptr;
  out = std::ranges::copy(k_dy, out).out;
  out = std::to_chars(out, out + k_digits, delta.dy).ptr;
  *out++ = '}';
  return std::string(buffer.data(), out);
}

}  // namespace dorvan::pointer_lock
