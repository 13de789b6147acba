/*
 * Checks glob compilation and matching through the public interface: a table of patterns, labels
 * and expected outcomes, the two error texts, and a pattern with many stars on a long label.
 */
#include "url/glob.h"

#include <gtest/gtest.h>

namespace dorvan::url {
namespace {

TEST(glob, matches_labels) {
  struct row {
    const char* pattern;
    const char* label;
    bool match;
  };
  const row rows[] = {
      {"main", "main", true},       {"main", "main2", false},     {"main", "mai", false},
      {"main", "Main", false},      {"main", "", false},          {"*", "", true},
      {"*", "anything", true},      {"main-*", "main-1", true},   {"main-*", "main", false},
      {"*-view", "a-b-view", true}, {"*-view", "a-viewx", false}, {"?ain", "main", true},
      {"?ain", "ain", false},       {"w[0-9]", "w7", true},       {"w[0-9]", "wx", false},
      {"w[!0-9]", "wx", true},      {"w[!0-9]", "w7", false},     {"w[^a]", "wb", true},
      {"[]]", "]", true},           {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},
      {"?", "\xc3\xa9", true},      {"[a-]", "-", true},          {"**", "x", true},
  };
  for (const auto& r : rows) {
    auto g = glob::compile(r.pattern);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a glob.
    ASSERT_TRUE(g.has_value()) << r.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(r.label), r.match) << r.pattern << " vs " << r.label;
  }
}

TEST(glob, rejects_malformed_classes) {
  EXPECT_EQ(glob::compile("w[0-9").error(), "Invalid glob pattern: unclosed character class");
  EXPECT_EQ(glob::compile("[z-a]").error(), "Invalid glob pattern: invalid range");
}

TEST(glob, star_heavy_patterns_stay_fast) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  // Each star finds its "a" at once, then the missing "b" makes the last star retry up to the
  // label's end; retrying earlier stars too would multiply the work.
  pattern += "b";
  auto g = glob::compile(pattern);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(std::string(5000, 'a')));
}

}  // namespace
}  // namespace dorvan::url
