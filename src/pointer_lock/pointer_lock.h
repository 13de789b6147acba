#pragma once

// The pointer-lock commands: `lock_cursor` hides the system cursor and holds
// it in place, `get_mouse_delta` reports the mouse movement meanwhile, and
// `unlock_cursor` shows the cursor again where it stood at the lock.
//
// Nothing else locks or unlocks the cursor: not focus loss, hiding, closing
// or navigation. Unlocking is the page's call.

#include "platform/cursor.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace dorvan::pointer_lock {

inline constexpr const char* k_poisoned_message = "poisoned lock: another task failed inside";
inline constexpr const char* k_event_source_message = "Failed to create CGEventSource";
inline constexpr const char* k_event_message = "Failed to create CGEvent";

struct PointerLockInner {
  bool locked = false;
  // Where the cursor stood at the lock; set on each transition to locked,
  // cleared by unlock.
  std::optional<platform::point> saved_position;
};

struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;

  friend bool operator==(const MouseDelta&, const MouseDelta&) = default;
};

// The process-wide state of the three commands: one mutex around
// `PointerLockInner`. A holder of the mutex that leaves by an exception
// poisons it for good; from then on every command fails with
// k_poisoned_message and changes nothing. Thread-safe.
class PointerLockState {
 public:
  // `cursor` must outlive the state.
  explicit PointerLockState(platform::cursor_system& cursor) : m_cursor(cursor) {}

  PointerLockState(const PointerLockState&) = delete;
  auto operator=(const PointerLockState&) -> PointerLockState& = delete;

  // Holds the mutex for its lifetime. Destroyed during stack unwinding
  // (an exception passing), it poisons the state.
  class guard {
   public:
    guard(guard&& other) noexcept;
    auto operator=(guard&&) -> guard& = delete;
    ~guard();

    auto operator*() -> PointerLockInner& { return m_state->m_inner; }
    auto operator->() -> PointerLockInner* { return &m_state->m_inner; }

   private:
    friend class PointerLockState;
    explicit guard(PointerLockState& state);

    PointerLockState* m_state;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  // Takes the mutex; fails with k_poisoned_message once poisoned.
  auto lock() -> std::expected<guard, std::string>;

  // Holds the mutex just to read `locked` (nothing can throw meanwhile);
  // fails with k_poisoned_message once poisoned.
  auto is_locked() -> std::expected<bool, std::string>;

  auto cursor() -> platform::cursor_system& { return m_cursor; }

 private:
  platform::cursor_system& m_cursor;
  std::mutex m_mutex;
  bool m_poisoned = false;   // guarded by m_mutex
  PointerLockInner m_inner;  // guarded by m_mutex
};

// Decouples the cursor from the mouse, hides it on the main display and
// remembers its position. Does nothing when already locked.
// Fails with k_event_source_message or k_event_message (the state stays
// unlocked and the cursor untouched) or k_poisoned_message. Holds the
// state's mutex throughout. Any thread. Exceptions from the cursor system
// pass through and poison the state.
auto lock_cursor(PointerLockState& state) -> std::expected<void, std::string>;

// Recouples and shows the cursor on the current main display and moves it
// back to where it was at the lock. Does nothing when not locked.
// Fails only with k_poisoned_message. Holds the mutex throughout. Any thread.
auto unlock_cursor(PointerLockState& state) -> std::expected<void, std::string>;

// The mouse movement the system reports while locked; 0, 0 when unlocked,
// without touching the system. The mutex is held only to test the lock, not
// for the system call. Allocates nothing. Fails only with
// k_poisoned_message. Any thread.
auto get_mouse_delta(PointerLockState& state) -> std::expected<MouseDelta, std::string>;

// {"dx":1,"dy":-2}: compact, "dx" first. Allocates only the result.
auto to_json(const MouseDelta& delta) -> std::string;

}  // namespace dorvan::pointer_lock
