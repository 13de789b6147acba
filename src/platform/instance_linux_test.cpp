#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "platform/instance.h"

namespace dorvan::platform {
namespace {

// A private session bus for this test program.
class instance_bus_test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    std::string address(line);
    address.erase(address.find_last_not_of('\n') + 1);
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    s_daemon = std::atoi(line);
    pclose(out);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (s_daemon > 0) kill(s_daemon, SIGTERM);
  }

  // A later start's call, made by the bus's own tool; its exit status (0:
  // answered). Runs the main context meanwhile, where the instance answers.
  static auto hand_over_from_outside(const std::string& hand_over_id) -> int {
    auto status = std::async(std::launch::async, [hand_over_id] {
      const std::string command =
          "gdbus call --session --dest com.example.HeldApp --object-path /com/example/HeldApp/handover "
          "--method com.example.HeldApp.Handover.Open \"[b'vantoro://x']\" '" +
          hand_over_id + "' '{}' --timeout 3 >/dev/null 2>&1";
      return std::system(command.c_str());
    });
    while (status.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      g_main_context_iteration(nullptr, FALSE);
    return status.get();
  }

  static inline pid_t s_daemon = 0;
};

// Once the ending instance holds them, hand-overs are neither answered nor
// taken: the later start does not believe its link was opened by a process
// whose window is gone.
TEST_F(instance_bus_test, a_held_hand_over_is_neither_answered_nor_taken) {
  auto bus = make_session_instance_bus();
  ASSERT_EQ(bus->claim("com.example.HeldApp"), claim_result::claimed);
  int taken = 0;
  bus->receive([&](const hand_over_request&) { ++taken; });
  EXPECT_EQ(hand_over_from_outside("first"), 0);
  EXPECT_EQ(taken, 1);

  bus->hold();
  EXPECT_NE(hand_over_from_outside("second"), 0);  // no answer within its time-out
  EXPECT_EQ(taken, 1);
}

}  // namespace
}  // namespace dorvan::platform
