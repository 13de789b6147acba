#pragma once

// The bookkeeping that every cursor backend does the same way: the table of
// event sources and events handed out as `cursor_ref`s, the sub-pixel motion
// accumulated between two delta reads, and the nesting of hide and show.
// None of it locks; the backends call it under their own mutex.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "platform/cursor.h"

namespace dorvan::platform {

// Sources and events, each with the cursor position it was made at.
class cursor_objects {
 public:
  auto add_source() -> cursor_ref { return add(false, {}); }
  auto add_event(point position) -> cursor_ref { return add(true, position); }

  auto is_source(cursor_ref ref) const -> bool {
    const entry* found = find(ref);
    return found != nullptr && !found->is_event;
  }

  // Where the event was made; the origin for anything else.
  auto location(cursor_ref ref) const -> point {
    const entry* found = find(ref);
    return found != nullptr ? found->position : point{};
  }

  void release(cursor_ref ref) {
    std::erase_if(m_entries, [ref](const entry& e) { return e.id == static_cast<std::uintptr_t>(ref); });
  }

 private:
  struct entry {
    std::uintptr_t id;
    bool is_event;
    point position;
  };

  auto add(bool is_event, point position) -> cursor_ref {
    m_entries.push_back({.id = m_next_id++, .is_event = is_event, .position = position});
    return static_cast<cursor_ref>(m_entries.back().id);
  }

  auto find(cursor_ref ref) const -> const entry* {
    if (ref == null_ref) return nullptr;
    auto found = std::ranges::find(m_entries, static_cast<std::uintptr_t>(ref), &entry::id);
    return found != m_entries.end() ? &*found : nullptr;
  }

  std::vector<entry> m_entries;
  std::uintptr_t m_next_id = 1;
};

// Motion in pixels, possibly fractional, reported in whole pixels: what is
// left of a pixel waits for the next read.
class motion_accumulator {
 public:
  void add(double dx, double dy) {
    m_dx += dx;
    m_dy += dy;
  }
  void clear() { m_dx = m_dy = 0.0; }
  void take(std::int32_t& dx, std::int32_t& dy) {
    dx = take_whole(m_dx);
    dy = take_whole(m_dy);
  }

 private:
  static auto take_whole(double& accumulated) -> std::int32_t {
    const double whole = std::trunc(std::clamp(accumulated, double(std::numeric_limits<std::int32_t>::min()),
                                               double(std::numeric_limits<std::int32_t>::max())));
    accumulated -= whole;
    if (!(std::abs(accumulated) < 1.0)) accumulated = 0.0;  // clamped or not a number: drop it
    return static_cast<std::int32_t>(whole);
  }

  double m_dx = 0.0;
  double m_dy = 0.0;
};

// Hide and show nest per display: each hide needs one show, and only the
// first hide and the last show change what the system shows. `State` is what
// a backend keeps for a hidden display.
template <typename State>
class hide_nesting {
 public:
  // The display's state and whether this hide is its first.
  auto hide(display_id display) -> std::pair<State&, bool> {
    auto& slot = m_hidden[display];
    return {slot.state, slot.count++ == 0};
  }

  // Undoes the hide that was just counted, when the system refused it.
  void undo_hide(display_id display) {
    if (auto found = m_hidden.find(display); found != m_hidden.end() && --found->second.count == 0) {
      m_hidden.erase(found);
    }
  }

  // false when the display is not hidden; otherwise calls `last(state)` on
  // the show that ends the nesting, before its state is dropped.
  template <typename Last>
  auto show(display_id display, Last&& last) -> bool {
    auto found = m_hidden.find(display);
    if (found == m_hidden.end()) return false;
    if (--found->second.count == 0) {
      last(found->second.state);
      m_hidden.erase(found);
    }
    return true;
  }

  // Every hidden display with its remaining count, for a backend that puts
  // everything back when it ends.
  template <typename Each>
  void for_each(Each&& each) {
    for (auto& [display, slot] : m_hidden) each(display, slot.count, slot.state);
  }

 private:
  struct slot {
    int count = 0;
    State state{};
  };
  std::map<display_id, slot> m_hidden;
};

}  // namespace dorvan::platform
