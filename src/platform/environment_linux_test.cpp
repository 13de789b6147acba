#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment.h"

namespace dorvan::platform {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;

TEST(child_environment, puts_back_what_the_application_set_for_itself) {
  const char* const env[] = {"PATH=/usr/bin", "GSK_RENDERER=cairo", "HOME=/home/p",
                             "GDK_SCALE=2",   "DORVAN_X=ours",      nullptr};
  const std::vector<own_variable> own{
      {"GSK_RENDERER", std::nullopt},  // set by us, absent before: the child sees none
      {"GDK_SCALE", "1"},              // overwritten by us: the child sees the player's value
      {"NO_SUCH", "kept"},             // ours, since removed again: the player's value comes back
  };
  EXPECT_THAT(child_environment(env, own),
              ElementsAre("PATH=/usr/bin", "HOME=/home/p", "GDK_SCALE=1", "DORVAN_X=ours", "NO_SUCH=kept"));
  // Names compare whole: a longer name that starts the same is not ours.
  const char* const near[] = {"GSK_RENDERER_X=1", "GSK_RENDERERS=2", nullptr};
  EXPECT_THAT(child_environment(near, own),
              ElementsAre("GSK_RENDERER_X=1", "GSK_RENDERERS=2", "GDK_SCALE=1", "NO_SUCH=kept"));
}

TEST(child_environment, a_variable_from_outside_reaches_the_child_unchanged) {
  ::unsetenv("DORVAN_ENV_TEST_A");
  ::setenv("DORVAN_ENV_TEST_B", "player", 1);
  set_own_variable("DORVAN_ENV_TEST_A", "ours", false);
  set_own_variable("DORVAN_ENV_TEST_B", "ours", false);  // set already: left as the player set it
  set_own_variable("DORVAN_ENV_TEST_A", "again", true);  // a second setting keeps what came first
  EXPECT_STREQ(std::getenv("DORVAN_ENV_TEST_A"), "again");
  EXPECT_STREQ(std::getenv("DORVAN_ENV_TEST_B"), "player");
  const auto env = child_environment();
  EXPECT_THAT(env, Not(Contains(testing::StartsWith("DORVAN_ENV_TEST_A="))));
  EXPECT_THAT(env, Contains("DORVAN_ENV_TEST_B=player"));
}

}  // namespace
}  // namespace dorvan::platform
