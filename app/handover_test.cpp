#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/handover.h"
#include "platform/instance_fake.h"

namespace dorvan {
namespace {

using testing::ElementsAre;
using request = platform::fake_instance_bus::request;

constexpr std::string_view k_id = "com.dazadozari.dorvanbuilder";

TEST(hand_over, a_later_start_hands_its_links_in_order_and_nothing_else) {
  platform::fake_instance_bus bus;
  bus.running = true;
  EXPECT_TRUE(hand_over_to_running_instance(bus, k_id, {"--verbose", "vantoro://b/1", "notes.txt", "VANTORO://a/2"}));
  // Without a link the running instance is only asked to come forward.
  EXPECT_TRUE(hand_over_to_running_instance(bus, k_id, {"--verbose"}));
  EXPECT_THAT(bus.requests, ElementsAre(request{std::string(k_id), {"vantoro://b/1", "VANTORO://a/2"}},
                                        request{std::string(k_id), {}}));
}

TEST(hand_over, the_first_instance_and_the_crash_reporter_start_on) {
  platform::fake_instance_bus bus;
  EXPECT_FALSE(hand_over_to_running_instance(bus, k_id, {"vantoro://callback?code=1"}));
  EXPECT_EQ(bus.requests.size(), 1u);
  // The crash reporter of a running application must never end in its place,
  // and does not even ask.
  bus.running = true;
  EXPECT_FALSE(hand_over_to_running_instance(bus, k_id, {"--crash-reporter-server=/tmp/temp-socket-1"}));
  EXPECT_FALSE(hand_over_to_running_instance(bus, k_id, {"--crash-reporter-server"}));
  EXPECT_EQ(bus.requests.size(), 1u);
}

}  // namespace
}  // namespace dorvan
