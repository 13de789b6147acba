// The authority's fast path must answer exactly as the full URL pattern
// matcher: compared here over the URLs of the shared URL test data, against
// the deployment origins and against patterns made from those URLs.
#include "bridge/acl/literal_pattern.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace dorvan::acl {
namespace {

// Entries that aren't objects, or that are marked as failures, are skipped. A base that isn't a
// string means the input is parsed alone, and inputs that don't parse are dropped.
auto reference_urls() -> std::vector<url::url> {
  std::ifstream in(std::string(DORVAN_REFERENCE_DIR) + "/urltestdata.json");
  const auto data = nlohmann::json::parse(in);
  std::vector<url::url> urls;
  for (const auto& c : data) {
    if (!c.is_object() || c.value("failure", false)) continue;
    const std::string input = c["input"];
    auto parsed = c["base"].is_string() ? url::url::parse(input, c["base"].get<std::string>()) : url::url::parse(input);
    if (parsed) urls.push_back(std::move(*parsed));
  }
  return urls;
}

TEST(acl_literal_pattern, agrees_with_the_full_matcher) {
  std::vector<url::url> urls = reference_urls();
  // Keeps the comparison from passing on a shrunken data file.
  ASSERT_GT(urls.size(), 400u);
  const std::string production = DORVAN_PRODUCTION_ORIGIN;
  const std::string host = production.substr(production.find("://") + 3);
  // Near misses of the production origin: each varies the path, port, scheme, credentials or host,
  // so that a component left out of the comparison shows up as a disagreement.
  for (const std::string& extra : {production, production + "/", production + "/play?x=1#y", production + ":443/",
                                   production + ":8443/", "http://" + host + "/", "https://user:pw@" + host + "/",
                                   "https://www." + host + "/", std::string(DORVAN_STAGING_ORIGIN) + "/a/b"}) {
    if (auto parsed = url::url::parse(extra)) urls.push_back(std::move(*parsed));
  }

  std::vector<std::string> texts = {DORVAN_PRODUCTION_ORIGIN,   DORVAN_STAGING_ORIGIN,
                                    "https://example.com:8443", "https://example.com/app/index.html?x=1#top",
                                    "http://example.com/*",     "https://*.example.com",
                                    "https://example.com/:page"};
  // Patterns made from the test URLs themselves, so that many comparisons match.
  for (std::size_t i = 0; i < urls.size(); i += 3) texts.emplace_back(urls[i].href());

  // Texts that don't parse, or that have no literal form, are skipped below, so these counters
  // record how much was really compared.
  std::size_t literal = 0, matched = 0;
  for (const std::string& text : texts) {
    auto pattern = url::parse_remote_access_pattern(text);
    if (!pattern) continue;
    auto fast = literal_pattern::from(*pattern);
    if (!fast) continue;
    ++literal;
    for (const url::url& u : urls) {
      const bool expected = pattern->test(u);
      matched += expected;
      // The full matcher's answer is the reference, whether it accepts or rejects; the first
      // disagreement ends the test.
      ASSERT_EQ(fast->test(u), expected) << "pattern " << text << ", URL " << u.href();
    }
  }
  EXPECT_GT(literal, 100u);
  // The sum runs over all pattern and URL pairs: with 150 literal patterns, more than 75 matches
  // are needed. Without this floor, a run of nothing but agreed rejections would pass.
  EXPECT_GT(matched, literal / 2);
}

TEST(acl_literal_pattern, leaves_patterns_with_syntax_to_the_full_matcher) {
  // A wildcard inside a component, a named group, a regular expression group and an escaped plus:
  // each has to be refused.
  for (const char* text : {"https://*.example.com", "https://example.com/:page", "https://example.com/(a|b)",
                           "https://example.com/a\\+b"}) {
    auto pattern = url::parse_remote_access_pattern(text);
    // The message is evaluated only on failure, so error() is not called on a pattern that parsed.
    ASSERT_TRUE(pattern.has_value()) << text << ": " << pattern.error();
    EXPECT_FALSE(literal_pattern::from(*pattern).has_value()) << text;
  }
}

}  // namespace
}  // namespace dorvan::acl
