/*
 * Checks the configuration blocks of the deep-link and updater services from literal JSON up to
 * the generated configuration. The first tests give `parse_config` good and malformed blocks, and
 * the next shows that a plugin's `initialize` reports the same kind of failure. The last takes the
 * blocks from `create_context` and runs them through the same parsers, so a generated block that
 * its service can't read fails here rather than at start-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/app_fake.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/context.h"
#include "services/deep_link/deep_link.h"
#include "services/updater/minisign.h"
#include "services/updater/updater.h"
#include "url/url.h"

namespace dorvan::services {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;
using testing::StartsWith;
using testing::UnorderedElementsAre;

using fake_app = shell::recording_app;

TEST(plugin_config, the_configured_blocks_parse) {
  const auto links_block = json::parse(R"({"desktop":{"schemes":["vantoro"]}})");
  const auto links = deep_link::parse_config(&links_block);
  ASSERT_TRUE(links.has_value()) << links.error();
  EXPECT_THAT(links->desktop_schemes, ElementsAre("vantoro"));

  // The {{...}} placeholders are plain text to the parser and must come out unexpanded.
  const auto updater_block =
      json::parse(R"({"endpoints":["https://updates.example/releases/latest/{{target}}/{{arch}}/{{current_version}}"],)"
                  R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk="})");
  const auto updates = updater::parse_config(&updater_block);
  ASSERT_TRUE(updates.has_value()) << updates.error();
  EXPECT_THAT(updates->endpoints,
              ElementsAre("https://updates.example/releases/latest/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(updates->pubkey, "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=");
}

TEST(plugin_config, a_wrong_shape_names_the_block) {
  // One fault per block: not an object (twice), endpoints not a list, an endpoint that is no
  // string, the key missing, and the key not a string.
  const char* const updater_blocks[] = {
      "[]",
      R"("https://updates.example")",
      R"({"endpoints":"https://updates.example","pubkey":"k"})",
      R"({"endpoints":[42],"pubkey":"k"})",
      R"({"endpoints":["https://updates.example"]})",
      R"({"endpoints":["https://updates.example"],"pubkey":7})",
  };
  for (const char* text : updater_blocks) {
    const auto block = json::parse(text);
    const auto parsed = updater::parse_config(&block);
    // Must be an ASSERT, since reading `error()` from a successful result is undefined. It ends
    // the test at the first block that wrongly parses.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_THAT(parsed.error(), StartsWith("invalid configuration block `plugins.updater`: ")) << text;
  }
  // "null" is a block that is present but holds JSON null; the null pointer further down stands
  // for no block at all.
  const char* const deep_link_blocks[] = {
      "null",
      R"(["vantoro"])",
      R"({"mobile":[]})",
      R"({"desktop":["vantoro"]})",
      R"({"desktop":{}})",
      R"({"desktop":{"schemes":"vantoro"}})",
      R"({"desktop":{"schemes":["vantoro",1]}})",
  };
  for (const char* text : deep_link_blocks) {
    const auto block = json::parse(text);
    const auto parsed = deep_link::parse_config(&block);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_THAT(parsed.error(), StartsWith("invalid configuration block `plugins.deep-link`: ")) << text;
  }
  // Here the whole message is compared, because a missing block has just one wording.
  EXPECT_EQ(updater::parse_config(nullptr).error(), "invalid configuration block `plugins.updater`: missing");
  EXPECT_EQ(deep_link::parse_config(nullptr).error(), "invalid configuration block `plugins.deep-link`: missing");
}

TEST(plugin_config, start_up_fails_on_a_bad_block) {
  fake_app app;
  const auto bad = json::parse(R"({"desktop":{"schemes":7}})");
  const auto links = deep_link::make_plugin();
  EXPECT_EQ(links->name(), "deep-link");
  // The text must name the field as well as the block, so that a failed start points at the value
  // to correct.
  const auto failed = links->initialize(app, &bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "invalid configuration block `plugins.deep-link`: invalid type for `desktop.schemes`: "
            "expected a sequence");

  // Null services are enough because the test goes no further than `initialize`, which has to
  // succeed without them.
  const auto updates = updater::make_plugin(
      updater::dependencies{.http = nullptr, .admin = nullptr, .executable = [] { return std::filesystem::path(); }});
  EXPECT_EQ(updates->name(), "updater");
  EXPECT_FALSE(updates->initialize(app, nullptr).has_value());
  // An empty endpoint list is valid. The plugin that has just failed on a missing block accepts
  // this one, so a failed `initialize` can be repeated.
  const auto good = json::parse(R"({"endpoints":[],"pubkey":"k"})");
  EXPECT_TRUE(updates->initialize(app, &good).has_value());
}

// The generated configuration carries the blocks that the composition root
// hands to the services.
TEST(plugin_config, the_generated_blocks_parse_as_their_services_expect) {
  const auto context = create_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  const auto block = [&](std::string_view name) -> json {
    for (const auto& p : context->config.plugins) {
      if (p.name == name) return json::parse(p.json);
    }
    // Records the failure without ending the test; the JSON null returned next then fails the
    // checks on the block.
    ADD_FAILURE() << "no plugin block " << name;
    return nullptr;
  };
  std::vector<std::string_view> names;
  for (const auto& p : context->config.plugins) names.push_back(p.name);
  // Exact in both directions: a block added for another plugin fails this until it is listed.
  EXPECT_THAT(names, UnorderedElementsAre("deep-link", "updater"));

  // The variable shares its name with the namespace. `deep_link::parse_config` still works below,
  // as lookup before `::` ignores variables; `updater` further down relies on the same rule.
  const auto deep_link = block("deep-link");
  EXPECT_EQ(deep_link, json::parse(R"({"desktop":{"schemes":["vantoro"]}})"));  // and no `mobile`
  const auto links = deep_link::parse_config(&deep_link);
  ASSERT_TRUE(links.has_value()) << links.error();
  EXPECT_THAT(links->desktop_schemes, ElementsAre("vantoro"));

  const auto updater = block("updater");
  // Comparing the full set of keys also catches a stray one, which parsing alone might let
  // through.
  std::vector<std::string> members;
  for (const auto& [key, value] : updater.items()) members.push_back(key);
  EXPECT_THAT(members, UnorderedElementsAre("endpoints", "pubkey"));
  const auto updates = updater::parse_config(&updater);
  ASSERT_TRUE(updates.has_value()) << updates.error();
  // Stops the test here if the list is empty, since the lines below read element 0.
  ASSERT_EQ(updates->endpoints.size(), 1u);
  const auto endpoint = url::url::parse(updates->endpoints[0]);
  ASSERT_TRUE(endpoint.has_value()) << updates->endpoints[0];
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_FALSE(endpoint->hostname().empty());
  // Only the end of the address is fixed, so the host can change without touching this test, but
  // the order of the placeholders can't.
  EXPECT_TRUE(updates->endpoints[0].ends_with("/releases/latest/{{target}}/{{arch}}/{{current_version}}"))
      << updates->endpoints[0];

  // The public key: Base64 of a minisign public-key file, a comment line and a key line.
  ASSERT_EQ(updates->pubkey.size(), 152u);
  // The length was checked first: 152 is a multiple of 4, as padded Base64 requires, and stands
  // for at most 114 bytes.
  const auto key_file = updater::base64_decode(updates->pubkey);
  ASSERT_TRUE(key_file.has_value()) << key_file.error();
  EXPECT_THAT(*key_file, testing::StartsWith("untrusted comment: "));
  // Counts line ends, so the key line needs its own newline too; without it the count would be 1.
  EXPECT_EQ(std::ranges::count(*key_file, '\n'), 2) << *key_file;  // two lines
}

}  // namespace
}  // namespace dorvan::services
