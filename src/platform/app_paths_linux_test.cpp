/*
 * Runs linux_app_paths against tables of made-up environments and account homes, so the outcome
 * does not depend on the machine. The data and cache directories each have a parameterised fixture
 * with its own rows. A last test uses the real password database through the default account
 * lookup.
 */
#include "platform/app_paths_linux.h"

#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <optional>
#include <string>

namespace dorvan::platform {
namespace {

constexpr const char* k_id = "com.dazadozari.dorvanbuilder";

// One row: the variables that are set, the account's home if known, and the path or error that
// must come out. A variable left out of env counts as unset, which differs from one set to an
// empty string.
struct env_case {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> account_home;
  std::expected<std::filesystem::path, std::string> expected;
};

// Names the row in test listings instead of its raw bytes.
void PrintTo(const env_case& c, std::ostream* os) {
  *os << c.name;
}

// Separate from the cache fixture because an instantiation runs every TEST_P of its fixture: with
// a shared one, data rows would also be checked against app_cache_dir.
class app_paths_env : public testing::TestWithParam<env_case> {};

TEST_P(app_paths_env, resolves_data_dir) {
  const env_case& c = GetParam();
  // The lambdas hold c by reference, and the returned pointer refers to a string inside c.env.
  // Both stay valid because the parameter outlives the test body and the map is not changed.
  linux_app_paths paths{k_id,
                        [&](const char* name) -> const char* {
                          auto it = c.env.find(name);
                          return it == c.env.end() ? nullptr : it->second.c_str();
                        },
                        [&] { return c.account_home; }};
  // Compares whole expected values, so a row can demand a path or the exact error message.
  EXPECT_EQ(paths.app_data_dir(), c.expected);
}

class app_paths_env_cache : public testing::TestWithParam<env_case> {};

TEST_P(app_paths_env_cache, resolves_cache_dir) {
  const env_case& c = GetParam();
  linux_app_paths paths{k_id,
                        [&](const char* name) -> const char* {
                          auto it = c.env.find(name);
                          return it == c.env.end() ? nullptr : it->second.c_str();
                        },
                        [&] { return c.account_home; }};
  EXPECT_EQ(paths.app_cache_dir(), c.expected);
}

using path = std::filesystem::path;
// Shared by the rows in which neither HOME nor the account gives a home directory.
const auto unknown = std::unexpected<std::string>("unknown path");

// The rows use different roots, /data, /home/u and /acct, so the result shows which source won.
// For example, XDG_DATA_HOME set to "data" is relative, so HOME supplies /home/u/.local/share. The
// final lambda turns each row's name into the test name, so names must be unique within the suite
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    rules, app_paths_env,
    testing::Values(
        env_case{"xdg_absolute", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/acct", path{"/data"} / k_id},
        env_case{"xdg_relative_ignored",
                 {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
                 "/acct",
                 path{"/home/u/.local/share"} / k_id},
        env_case{"xdg_empty_ignored",
                 {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
                 "/acct",
                 path{"/home/u/.local/share"} / k_id},
        env_case{"xdg_unset", {{"HOME", "/home/u"}}, "/acct", path{"/home/u/.local/share"} / k_id},
        env_case{"home_empty_uses_account", {{"HOME", ""}}, "/acct", path{"/acct/.local/share"} / k_id},
        env_case{"home_unset_uses_account", {}, "/acct", path{"/acct/.local/share"} / k_id},
        env_case{"no_home_at_all", {{"HOME", ""}}, std::nullopt, unknown},
        env_case{"account_home_empty", {}, "", unknown},
        // XDG_DATA_HOME alone is enough: no home lookup is needed.
        env_case{"xdg_without_home", {{"XDG_DATA_HOME", "/data"}}, std::nullopt, path{"/data"} / k_id}),
    [](const testing::TestParamInfo<env_case>& info) { return std::string{info.param.name}; });

// The cache folder follows the same rules on its own variable, and never
// borrows the data folder's.
INSTANTIATE_TEST_SUITE_P(cache, app_paths_env_cache,
                         testing::Values(env_case{"xdg_cache_absolute",
                                                  {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}},
                                                  "/acct",
                                                  path{"/c"} / k_id},
                                         env_case{"xdg_cache_relative_ignored",
                                                  {{"XDG_CACHE_HOME", "c"}, {"HOME", "/home/u"}},
                                                  "/acct",
                                                  path{"/home/u/.cache"} / k_id},
                                         env_case{"data_home_not_used",
                                                  {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
                                                  "/acct",
                                                  path{"/home/u/.cache"} / k_id},
                                         env_case{"home_unset_uses_account", {}, "/acct", path{"/acct/.cache"} / k_id},
                                         env_case{"no_home_at_all", {{"HOME", ""}}, std::nullopt, unknown}),
                         [](const testing::TestParamInfo<env_case>& info) { return std::string{info.param.name}; });

TEST(app_paths_account, passwd_home_is_the_running_account) {
  // The default lookup reads the password database of the real uid.
  auto home = linux_app_paths::passwd_home();
  // Asserted rather than expected, because the lines below dereference home.
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(std::filesystem::path{*home}.is_absolute()) << *home;

  // Every variable reads as empty: the XDG value is then not absolute and HOME is skipped, which
  // leaves the default passwd_home as the only source.
  linux_app_paths paths{k_id, [](const char*) -> const char* { return ""; }};
  EXPECT_EQ(paths.app_data_dir(), std::filesystem::path{*home} / ".local" / "share" / k_id);
}

}  // namespace
}  // namespace dorvan::platform
