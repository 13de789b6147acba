/*
 * Drives the pointer-lock commands through a fake cursor system that records its calls, counts
 * live handles and can be told to fail or throw. A table covers single commands from either state,
 * comparing the error, the resulting state and the exact calls. The other tests follow longer
 * sequences, race several threads, let exceptions pass through the commands and check the JSON
 * text. Several tests clear the record after their setup, so that only the step under test is
 * compared.
 */
#include "pointer_lock/pointer_lock.h"

#include "platform/cursor_fake.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dorvan::pointer_lock {
namespace {

using calls = std::vector<std::string>;

// What a successful lock does when the fake is fresh (handles 1 and 2) and
// the main display is 1, in this order.
const calls k_lock_calls = {
    "create_event_source", "create_event(1)",  "release(1)",
    "event_location(2)",   "main_display_id",  "associate_mouse_and_cursor_position(false)",
    "hide_cursor(1)",      "last_mouse_delta", "release(2)",
};

class pointer_lock : public testing::Test {
 protected:
  // Takes the state's mutex, which is not recursive: never call it while holding a guard. On a
  // poisoned state the expectation fails and the answer is false.
  auto locked() -> bool {
    auto held = m_state.lock();
    EXPECT_TRUE(held.has_value());
    return held && (*held)->locked;
  }

  auto saved_position() -> std::optional<platform::point> {
    auto held = m_state.lock();
    EXPECT_TRUE(held.has_value());
    return held ? (*held)->saved_position : std::nullopt;
  }

  // Declared before the state, which keeps a reference to it, and so destroyed after it.
  platform::fake_cursor_system m_cursor;
  PointerLockState m_state{m_cursor};
};

// The fake would report 5, 7, so an answer of 0, 0 shows that the unlocked state answered by
// itself. The empty record confirms it for the unlock as well.
TEST_F(pointer_lock, fresh_state_answers_without_touching_the_system) {
  m_cursor.set_delta(5, 7);
  EXPECT_EQ(get_mouse_delta(m_state), (MouseDelta{0, 0}));
  EXPECT_TRUE(unlock_cursor(m_state).has_value());
  EXPECT_EQ(m_cursor.calls(), calls{});
  EXPECT_FALSE(locked());
}

enum class command { lock, unlock, delta };

// One row: the starting state, the failures to arm, the command to run and what must follow.
// `expected` leaves out the calls of the starting lock.
struct transition {
  std::string_view name;
  bool start_locked;
  bool fail_source;
  bool fail_event;
  command run;
  std::string error;  // empty: success
  bool end_locked;
  calls expected;
};

// Names the row in test listings instead of its raw bytes.
void PrintTo(const transition& t, std::ostream* os) {
  *os << t.name;
}

// Each row gets a new fake and state from the fixture, so handle numbers start at 1 again, as
// k_lock_calls requires.
class pointer_lock_transitions : public pointer_lock, public testing::WithParamInterface<transition> {};

// The state table, row by row: result, resulting state and exactly which
// system calls were made (no handle is left unreleased).
TEST_P(pointer_lock_transitions, follow_the_state_table) {
  const transition& row = GetParam();
  m_cursor.set_position({640.5, 400});
  m_cursor.set_delta(3, -4);
  if (row.start_locked) {
    ASSERT_TRUE(lock_cursor(m_state).has_value());
    m_cursor.clear_calls();
  }
  // Armed after the starting lock, which would fail otherwise. The row "lock_again" arms both and
  // still succeeds, because a locked state returns before it creates anything.
  m_cursor.fail_event_source(row.fail_source);
  m_cursor.fail_event(row.fail_event);

  std::string error;
  switch (row.run) {
    case command::lock:
      if (auto result = lock_cursor(m_state); !result) {
        error = result.error();
      }
      break;
    case command::unlock:
      if (auto result = unlock_cursor(m_state); !result) {
        error = result.error();
      }
      break;
    case command::delta:
      auto result = get_mouse_delta(m_state);
      // No row poisons the state, so a delta read has no error to report in either state.
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, row.start_locked ? (MouseDelta{3, -4}) : (MouseDelta{0, 0}));
      break;
  }

  EXPECT_EQ(error, row.error);
  EXPECT_EQ(locked(), row.end_locked);
  // A position is saved exactly while the state is locked.
  EXPECT_EQ(saved_position().has_value(), row.end_locked);
  EXPECT_EQ(m_cursor.calls(), row.expected);
  EXPECT_EQ(m_cursor.live_objects(), 0U);
}

// The rows follow the early returns of the commands. In "lock_without_event" the source, handle 1,
// is released although no event came, and no call that changes the cursor follows. In "unlock" the
// warp goes to 640.5, 400, the position set before the starting lock.
INSTANTIATE_TEST_SUITE_P(
    table, pointer_lock_transitions,
    testing::Values(transition{"lock", false, false, false, command::lock, "", true, k_lock_calls},
                    transition{"lock_without_source",
                               false,
                               true,
                               false,
                               command::lock,
                               "Failed to create CGEventSource",
                               false,
                               {"create_event_source"}},
                    transition{"lock_without_event",
                               false,
                               false,
                               true,
                               command::lock,
                               "Failed to create CGEvent",
                               false,
                               {"create_event_source", "create_event(1)", "release(1)"}},
                    transition{"lock_again", true, true, true, command::lock, "", true, {}},
                    transition{"unlock",
                               true,
                               false,
                               false,
                               command::unlock,
                               "",
                               false,
                               {"main_display_id", "associate_mouse_and_cursor_position(true)", "show_cursor(1)",
                                "warp_cursor(640.5,400)", "last_mouse_delta"}},
                    transition{"unlock_again", false, false, false, command::unlock, "", false, {}},
                    transition{"delta_locked", true, false, false, command::delta, "", true, {"last_mouse_delta"}},
                    transition{"delta_unlocked", false, false, false, command::delta, "", false, {}}),
    [](const testing::TestParamInfo<transition>& info) { return std::string(info.param.name); });

// Locks do not nest. The second lock returns before it reads a position, so 300, 400 is never
// saved; the first unlock warps to 10, 20 and the second does nothing.
TEST_F(pointer_lock, second_lock_keeps_the_first_position_for_the_one_unlock) {
  m_cursor.set_position({10, 20});
  ASSERT_TRUE(lock_cursor(m_state).has_value());
  m_cursor.set_position({300, 400});  // e.g. another program moved it
  ASSERT_TRUE(lock_cursor(m_state).has_value());
  ASSERT_TRUE(unlock_cursor(m_state).has_value());
  ASSERT_TRUE(unlock_cursor(m_state).has_value());

  const calls all = m_cursor.calls();
  EXPECT_EQ(std::ranges::count(all, "hide_cursor(1)"), 1);
  EXPECT_EQ(std::ranges::count(all, "show_cursor(1)"), 1);
  EXPECT_EQ(std::ranges::count(all, "warp_cursor(10,20)"), 1);
  EXPECT_EQ(m_cursor.position(), (platform::point{10, 20}));
}

TEST_F(pointer_lock, failed_lock_leaves_nothing_to_undo_and_a_later_lock_works) {
  m_cursor.fail_event(true);
  EXPECT_EQ(lock_cursor(m_state).error(), "Failed to create CGEvent");
  m_cursor.set_delta(8, 8);
  m_cursor.clear_calls();
  EXPECT_EQ(get_mouse_delta(m_state), (MouseDelta{0, 0}));
  EXPECT_TRUE(unlock_cursor(m_state).has_value());
  EXPECT_EQ(m_cursor.calls(), calls{});

  // The failed lock left by a normal return, so the state is not poisoned and the same object can
  // lock now.
  m_cursor.fail_event(false);
  ASSERT_TRUE(lock_cursor(m_state).has_value());
  // The lock has already read the delta once; the fake goes on reporting the value it was given.
  EXPECT_EQ(get_mouse_delta(m_state), (MouseDelta{8, 8}));
}

TEST_F(pointer_lock, unlock_shows_on_the_current_main_display_and_restores_the_saved_position) {
  m_cursor.set_main_display(1);
  m_cursor.set_position({-1280, 12.25});  // on a display left of the main one
  ASSERT_TRUE(lock_cursor(m_state).has_value());
  // Changed between the two commands: the hide went to display 1, but the show must go to display
  // 2, since unlock asks for the main display again.
  m_cursor.set_main_display(2);
  m_cursor.clear_calls();
  ASSERT_TRUE(unlock_cursor(m_state).has_value());
  EXPECT_EQ(m_cursor.calls(), (calls{"main_display_id", "associate_mouse_and_cursor_position(true)", "show_cursor(2)",
                                     "warp_cursor(-1280,12.25)", "last_mouse_delta"}));
}

// Lock and unlock hold the mutex for all their system calls: under racing
// callers the record is a clean succession of whole lock and unlock runs,
// so hides and shows alternate strictly, starting with a hide.
TEST_F(pointer_lock, concurrent_lock_and_unlock_never_interleave) {
  m_cursor.set_yield(true);
  constexpr int k_threads = 4;
  constexpr int k_rounds = 400;
  std::vector<std::jthread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([this, t] {
      // Seeds 0 to 3 fix the commands each thread draws; only their interleaving differs between
      // runs.
      std::mt19937 random(t);
      for (int i = 0; i < k_rounds; ++i) {
        switch (random() % 3) {
          case 0:
            EXPECT_TRUE(lock_cursor(m_state).has_value());
            break;
          case 1:
            EXPECT_TRUE(unlock_cursor(m_state).has_value());
            break;
          default:
            EXPECT_TRUE(get_mouse_delta(m_state).has_value());
        }
      }
    });
  }
  // Destroying a jthread joins it, so every call is on record before the record is read.
  threads.clear();

  // Delta reads of get_mouse_delta run outside the mutex and may fall
  // anywhere; leave all reads out and check the rest run by run.
  calls record;
  for (std::string& call : m_cursor.calls()) {
    if (call != "last_mouse_delta") {
      record.push_back(std::move(call));
    }
  }
  // Cuts the arguments off, because handle numbers differ from lock to lock: "release(1)" becomes
  // "release". A name without a parenthesis stays whole, as find then returns npos.
  auto operation = [](std::string_view call) { return std::string(call.substr(0, call.find('('))); };
  // Eight calls, one fewer than k_lock_calls, as the delta read is left out. The first release is
  // the source's, the last the event's.
  const calls lock_run = {"create_event_source", "create_event",    "release",
                          "event_location",      "main_display_id", "associate_mouse_and_cursor_position",
                          "hide_cursor",         "release"};
  const calls unlock_run = {"main_display_id", "associate_mouse_and_cursor_position", "show_cursor", "warp_cursor"};
  bool hidden = false;
  int transitions = 0;
  // Moves on by whole runs: a lock run takes calls 0 to 7, the unlock run after it 8 to 11, and
  // the next lock starts at 12.
  for (std::size_t i = 0; i < record.size();) {
    const calls& run = hidden ? unlock_run : lock_run;
    // Ends the test here, so the loop below never indexes past the record.
    ASSERT_LE(i + run.size(), record.size()) << "run cut short at call " << i;
    for (std::size_t k = 0; k < run.size(); ++k) {
      ASSERT_EQ(operation(record[i + k]), run[k]) << "at call " << i + k;
    }
    i += run.size();
    hidden = !hidden;
    ++transitions;
  }
  // An empty record would pass the loop above; this makes sure that enough transitions were really
  // checked.
  EXPECT_GT(transitions, 10);
  // The side on which the record ends must agree with the state's own flag.
  EXPECT_EQ(hidden, locked());
  EXPECT_EQ(m_cursor.live_objects(), 0U);
}

TEST_F(pointer_lock, exception_inside_the_lock_poisons_all_three_commands) {
  // The hide comes after the event was made and before `locked` is set, so the exception passes
  // while both the event and the guard are alive.
  m_cursor.throw_on("hide_cursor");
  EXPECT_THROW((void)lock_cursor(m_state), std::runtime_error);
  EXPECT_EQ(m_cursor.live_objects(), 0U) << "the event is released on the way out";
  m_cursor.throw_on("");
  m_cursor.clear_calls();

  EXPECT_EQ(lock_cursor(m_state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(unlock_cursor(m_state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(get_mouse_delta(m_state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(lock_cursor(m_state).error(), "poisoned lock: another task failed inside") << "the mark stays";
  // Each refused command stopped at the mark, before its first system call.
  EXPECT_EQ(m_cursor.calls(), calls{});
}

TEST_F(pointer_lock, exception_in_a_delta_read_does_not_poison) {
  ASSERT_TRUE(lock_cursor(m_state).has_value());
  // Armed for get_mouse_delta alone: lock and unlock read the delta too, but under their guard,
  // where the throw would poison the state.
  m_cursor.throw_on("last_mouse_delta");
  EXPECT_THROW((void)get_mouse_delta(m_state), std::runtime_error);  // read outside the mutex
  m_cursor.throw_on("");
  // Success here is the proof: a poisoned state would refuse the unlock.
  EXPECT_TRUE(unlock_cursor(m_state).has_value());
}

TEST(pointer_lock_json, is_compact_with_dx_first) {
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  // The minimum has the longest text, a sign and ten digits; with it in both fields the buffer of
  // to_json is filled to its last character.
  const std::vector<std::pair<MouseDelta, std::string>> cases = {
      {{0, 0}, R"({"dx":0,"dy":0})"},
      {{1, -2}, R"({"dx":1,"dy":-2})"},
      {{min, max}, R"({"dx":-2147483648,"dy":2147483647})"},
      {{min, min}, R"({"dx":-2147483648,"dy":-2147483648})"},
  };
  for (const auto& [delta, text] : cases) {
    EXPECT_EQ(to_json(delta), text);
  }
}

}  // namespace
}  // namespace dorvan::pointer_lock
