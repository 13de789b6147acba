/*
 * Checks semver through its public interface: a full parse and round trip, a table of refused
 * texts with the message each must give, and the ordering of parsed versions.
 */
#include "lib/semver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace dorvan {

// Readable failure messages.
void PrintTo(const semver& v, std::ostream* os) {
  *os << v.to_string();
}

namespace {

using testing::HasSubstr;

TEST(semver, parses_versions_with_pre_release_and_build) {
  const auto v = semver::parse("1.20.300-rc.1.x-y+build.7");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  // The hyphen inside "x-y" must survive, since only the first one starts the pre-release.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.7");
  EXPECT_EQ(v->to_string(), "1.20.300-rc.1.x-y+build.7");

  // The largest 64-bit value still parses, and a single "0" is a valid pre-release identifier. The
  // refusal table holds the next number up.
  const auto big = semver::parse("18446744073709551615.0.0-0");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->major, 18446744073709551615u);
}

// Each row pairs a text with a fragment of the expected error, so a text refused for the wrong
// reason also fails.
TEST(semver, refuses_malformed_text) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "expected major.minor.patch"},
      {"1.2", "expected major.minor.patch"},
      {"1.2.3.4", "expected major.minor.patch"},
      {"v1.2.3", "invalid major version number"},
      {" 1.2.3", "invalid major version number"},
      {"1.2.3 ", "invalid patch version number"},
      {"1..3", "invalid minor version number"},
      {"1.2.x", "invalid patch version number"},
      {"01.2.3", "leading zero"},
      {"1.02.3", "leading zero"},
      {"1.2.03", "leading zero"},
      {"18446744073709551616.0.0", "too large"},
      {"1.2.3-", "invalid pre-release"},
      {"1.2.3-a..b", "invalid pre-release"},
      {"1.2.3-a_b", "invalid pre-release"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3+", "invalid build metadata"},
      {"1.2.3+a+b", "invalid build metadata"},
      {"1.2.3+a..b", "invalid build metadata"},
  };
  for (const auto& [text, message] : rows) {
    const auto v = semver::parse(text);
    // The right-hand side is evaluated only when the assertion fails, that is when v holds a
    // version, so reading it there is valid.
    ASSERT_FALSE(v.has_value()) << '"' << text << "\" parsed as " << v->to_string();
    EXPECT_THAT(v.error(), HasSubstr(std::string(message))) << text;
  }
}

TEST(semver, orders_by_precedence) {
  // Each strictly below the next.
  const char* ascending[] = {
      "0.9.99",     "1.0.0-0",      "1.0.0-2",       "1.0.0-10",   "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.0.1",         "1.2.0",
      "1.10.0",     "2.0.0",        "10.0.0",
  };
  // Compares neighbours only, in both directions; the bound i + 1 keeps the last entry from being
  // paired with a missing one.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = semver::parse(ascending[i]);
    const auto b = semver::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(*semver::parse("6.1.4+linux"), *semver::parse("6.1.4"));
  EXPECT_EQ(*semver::parse("6.1.4-rc.1+a"), *semver::parse("6.1.4-rc.1+b"));
}

}  // namespace
}  // namespace dorvan
