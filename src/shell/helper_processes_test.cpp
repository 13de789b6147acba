#include "shell/helper_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_table_fake.h"

namespace dorvan::shell {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr pid_t k_self = 100;
constexpr pid_t k_init = 1;

// The tree a running instance has: the crash reporter, an opener still
// waiting for the browser it started, the network process, and a web process
// in its sandbox (outer bwrap, the namespace's bwrap, the web process).
auto running_instance() -> platform::fake_process_table {
  platform::fake_process_table t;
  t.own_pid = k_self;
  t.add(k_self, k_init, "dorvan-builder");
  t.add(101, k_self, "dorvan-builder");  // crash reporter
  t.add(102, k_self, "xdg-open");
  t.add(103, 102, "bwrap");  // the browser, sandboxed too
  t.add(110, k_self, "WebKitNetworkProcess");
  t.add(120, k_self, "bwrap");
  t.add(121, 120, "bwrap");
  t.add(122, 121, "WebKitWebProcess");
  return t;
}

TEST(helper_processes, the_webviews_processes_are_waited_for_and_nothing_else_is_touched) {
  auto t = running_instance();
  int pauses = 0;
  // The helpers go one by one; the sandbox's inner process is orphaned when
  // the outer one ends first, and is waited for all the same.
  const auto pause = [&] {
    switch (++pauses) {
      case 1:
        t.remove(110);
        break;
      case 2:
        t.remove(120);
        t.reparent(121, k_init);
        break;
      case 3:
        t.remove(122);
        break;
      case 4:
        t.remove(121);
        break;
      default:
        break;
    }
  };
  const auto ended = end_helper_processes(t, k_webview_helper_programs, pause, 50);
  EXPECT_EQ(pauses, 4);
  EXPECT_EQ(ended.seen, 4u);
  EXPECT_EQ(ended.killed, 0u);
  EXPECT_THAT(t.killed, IsEmpty());
}

TEST(helper_processes, what_does_not_end_in_time_is_killed_orphans_included) {
  auto t = running_instance();
  // The outer sandbox process went; the namespace's process stays, orphaned,
  // holding the web process that never ends either.
  int pauses = 0;
  const auto ended = end_helper_processes(
      t, k_webview_helper_programs,
      [&] {
        if (++pauses == 1) {
          t.remove(110);
          t.remove(120);
          t.reparent(121, k_init);
        }
      },
      10);
  EXPECT_THAT(t.killed, UnorderedElementsAre(121, 122));
  EXPECT_EQ(ended.killed, 2u);
  EXPECT_EQ(pauses, 11);  // ten to wait, one for the killed to go
}

TEST(helper_processes, waiting_is_bounded_when_a_process_cannot_be_killed) {
  auto t = running_instance();
  t.unkillable = {122};
  int pauses = 0;
  const auto ended = end_helper_processes(
      t, k_webview_helper_programs, [&] { ++pauses; }, 5);
  EXPECT_EQ(pauses, 10);
  EXPECT_EQ(ended.killed, 4u);
  EXPECT_THAT(t.killed, testing::Not(testing::Contains(101)));
}

// A helper's pid that the system gives to a later process, and the later
// process's own children, are not the helper: they are left alone.
TEST(helper_processes, a_pid_given_again_is_not_the_helper) {
  platform::fake_process_table t;
  t.own_pid = k_self;
  t.add(120, k_self, "bwrap", 1);
  t.add(121, 120, "bwrap", 2);
  int pauses = 0;
  const auto ended = end_helper_processes(
      t, k_webview_helper_programs,
      [&] {
        if (++pauses == 1) {
          t.remove(120);
          t.remove(121);
          t.add(121, k_init, "player-editor", 9);  // someone else's, same pid
          t.add(130, 121, "player-editor", 10);
        }
      },
      5);
  EXPECT_EQ(pauses, 1);
  EXPECT_THAT(t.killed, IsEmpty());
  EXPECT_EQ(ended.killed, 0u);
}

// Only children running a helper program start the tracking: a child with
// an unreadable program (one that has just ended) or a zombie is not waited for.
TEST(helper_processes, nothing_to_wait_for_returns_at_once) {
  platform::fake_process_table t;
  t.own_pid = k_self;
  t.add(101, k_self, "dorvan-builder");
  t.add(102, k_self);
  t.add(103, k_self, "bwrap");
  t.kill(103);  // a zombie
  t.killed.clear();
  int pauses = 0;
  const auto ended = end_helper_processes(
      t, k_webview_helper_programs, [&] { ++pauses; }, 5);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(ended.seen, 0u);
  EXPECT_THAT(t.killed, ElementsAre());
}

}  // namespace
}  // namespace dorvan::shell
