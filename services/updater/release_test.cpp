/*
 * Checks the update decision, URL templates, manifest parsing, archive choice and install folder
 * against literal inputs, with no network or files involved. The version and manifest cases are
 * tables of rows fed to one parameterised body each; the remaining tests call the functions
 * directly. Several of them run parse_manifest first and pass its result to resolve_asset, so they
 * also cover how the two forms of a manifest reach the lookup.
 */
#include "services/updater/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dorvan::services::updater {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;

// For literals known to be valid; value() throws on a version that does not parse, which fails the
// test at once.
auto v(std::string_view text) -> semver {
  return semver::parse(text).value();
}

// One release weighed against the fixed current version 6.1.4, with the expected answer for both
// settings of the downgrade switch.
struct version_case {
  const char* name;
  const char* release;
  bool update;              // without allowDowngrades
  bool update_downgrading;  // with allowDowngrades
};

// A failing row names itself.
void PrintTo(const version_case& c, std::ostream* os) {
  *os << c.name;
}

class version_decision : public testing::TestWithParam<version_case> {};

TEST_P(version_decision, against_6_1_4) {
  const auto& c = GetParam();
  EXPECT_EQ(is_update(v("6.1.4"), v(c.release), false), c.update);
  EXPECT_EQ(is_update(v("6.1.4"), v(c.release), true), c.update_downgrading);
}

// A pre-release sorts before its own release, so 6.1.4-beta.1 is older than 6.1.4 and needs
// downgrades allowed, while 6.2.0-beta.1 is newer and does not. "same" is the one row refused
// under both settings. The lambda makes the row's name part of the test's name, so names must be
// unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(release, version_decision,
                         testing::Values(version_case{"build_metadata_only", "6.1.4+2", true, true},
                                         version_case{"same", "6.1.4", false, false},
                                         version_case{"newer_pre_release", "6.2.0-beta.1", true, true},
                                         version_case{"pre_release_of_current", "6.1.4-beta.1", false, true},
                                         version_case{"older", "6.0.0", false, true},
                                         version_case{"newer_patch", "6.1.5", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(version_decision, build_metadata_orders_numbers_before_words_and_by_value) {
  // As plain text "10" would sort before "2"; the length comparison puts it after.
  EXPECT_TRUE(compare_build("2", "10") < 0);
  EXPECT_TRUE(compare_build("9", "a") < 0);
  EXPECT_TRUE(compare_build("a", "b") < 0);
  // When one side is a prefix of the other, the one with more identifiers is greater.
  EXPECT_TRUE(compare_build("1", "1.0") < 0);
  EXPECT_TRUE(compare_build("", "0") < 0);
  EXPECT_TRUE(compare_build("1.a", "1.a") == 0);
  // Equal precedence leaves the decision to the build numbers: 10 is above 2, so the step up is an
  // update, and the step back is one only with downgrades allowed.
  EXPECT_TRUE(is_update(v("6.1.4+2"), v("6.1.4+10"), false));
  EXPECT_FALSE(is_update(v("6.1.4+10"), v("6.1.4+2"), false));
  EXPECT_TRUE(is_update(v("6.1.4+10"), v("6.1.4+2"), true));
}

TEST(endpoint_template, fills_both_spellings_and_encodes_the_version) {
  const platform_values p{"linux", "x86_64", "app"};
  EXPECT_EQ(
      fill_endpoint("https://u.example/releases/latest/{{target}}/{{arch}}/{{current_version}}", "1.2.3+7", "linux", p),
      "https://u.example/releases/latest/linux/x86_64/1.2.3%2B7");
  // Both spellings appear in one template, and {{bundle_type}} is filled in the path as well as in
  // the query. The target is the argument "custom", not the platform's os.
  EXPECT_EQ(fill_endpoint("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                          "{{bundle_type}}?b=%7B%7Bbundle_type%7D%7D",
                          "6.1.4-beta.1", "custom", p),
            "https://u.example/custom/x86_64/6.1.4-beta.1/app?b=app");
  // The explicit length of 7 covers "1.0.0", DEL and the newline. Both control bytes must come out
  // percent-encoded.
  EXPECT_EQ(fill_endpoint("https://u.example/{{current_version}}", std::string("1.0.0\x7f\n", 7), "linux", p),
            "https://u.example/1.0.0%7F%0A");
}

// A manifest text with either part of the expected error or the version it should yield.
struct manifest_case {
  const char* name;
  const char* text;
  const char* error;    // empty: parses
  const char* version;  // when it parses
};

// A failing row names itself.
void PrintTo(const manifest_case& c, std::ostream* os) {
  *os << c.name;
}

class manifest : public testing::TestWithParam<manifest_case> {};

TEST_P(manifest, parses_or_names_the_fault) {
  const auto& c = GetParam();
  const auto parsed = parse_manifest(json::parse(c.text));
  // An empty `error` marks a row that must parse. The ASSERT macros leave the test before a
  // missing value or error is read.
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->version.to_string(), c.version);
  } else {
    ASSERT_FALSE(parsed.has_value());
    // Matching a part of the message lets a row such as "bad_date" pin the prefix without the
    // reason that follows it.
    EXPECT_THAT(parsed.error(), HasSubstr(c.error));
  }
}

// "bad_date" uses 30 February in a leap year, one day past the 29 allowed. "relative_archive_url"
// fails because no base URL exists to resolve "/a" against. In "platforms_beat_flat_fields" the
// top-level `url` is the number 7, which would be a type error if it were read, so a successful
// parse proves that it is skipped.
INSTANTIATE_TEST_SUITE_P(
    release, manifest,
    testing::Values(
        manifest_case{"v_prefix", R"({"version":"v6.2.0","url":"https://u.example/a","signature":"s"})", "", "6.2.0"},
        manifest_case{"name_for_version", R"({"name":"vv6.2.0+b.1","url":"https://u.example/a","signature":"s"})", "",
                      "6.2.0+b.1"},
        manifest_case{"no_version", R"({"url":"https://u.example/a","signature":"s"})", "missing field `version`", ""},
        manifest_case{"not_semver", R"({"version":"6.2","url":"https://u.example/a","signature":"s"})",
                      "expected major.minor.patch", ""},
        manifest_case{"flat_without_signature", R"({"version":"6.2.0","url":"https://u.example/a"})",
                      "the `signature` field was not set on the updater response", ""},
        manifest_case{"flat_without_url", R"({"version":"6.2.0","signature":"s"})",
                      "the `url` field was not set on the updater response", ""},
        manifest_case{"bad_date",
                      R"({"version":"6.2.0","pub_date":"2024-02-30T00:00:00Z","url":"https://u.example/a",)"
                      R"("signature":"s"})",
                      "invalid value for `pub_date`: ", ""},
        manifest_case{"date_without_offset",
                      R"({"version":"6.2.0","pub_date":"2024-02-03T00:00:00","url":"https://u.example/a",)"
                      R"("signature":"s"})",
                      "invalid value for `pub_date`: ", ""},
        manifest_case{"platform_without_signature",
                      R"({"version":"6.2.0","platforms":{"linux-x86_64":{"url":"https://u.example/a"}}})",
                      "missing field `signature`", ""},
        manifest_case{"relative_archive_url",
                      R"({"version":"6.2.0","platforms":{"linux-x86_64":{"url":"/a","signature":"s"}}})", "Invalid URL",
                      ""},
        manifest_case{"platforms_beat_flat_fields",
                      R"({"version":"6.2.0","url":7,"platforms":{"linux-x86_64":{"url":"https://u.example/a",)"
                      R"("signature":"s"}}})",
                      "", "6.2.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lower-case "t" comes back as "T", the fraction ".50" keeps its zero, and the time stays at
// +02:00 without conversion to UTC. A "-00:00" offset is stored as 0 and therefore prints as "Z".
TEST(manifest, dates_are_rewritten_in_rfc3339_form) {
  const auto m = parse_manifest(json::parse(
      R"({"version":"6.2.0","pub_date":"2024-02-29t10:11:12.50+02:00","url":"https://u.example/a","signature":"s"})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->pub_date, "2024-02-29T10:11:12.50+02:00");
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2024-01-01T00:00:00-00:00").value()), "2024-01-01T00:00:00Z");
}

TEST(platform_key, fallback_explicit_target_and_flat_form) {
  const platform_values p{"linux", "x86_64", "app"};
  const auto only_short = parse_manifest(json::parse(
      R"({"version":"6.2.0","platforms":{"linux-x86_64":{"url":"https://u.example/short","signature":"s"}}})"));
  // The longer key "linux-x86_64-app" is tried first and is absent, so the shorter one answers.
  EXPECT_EQ(resolve_asset(*only_short, std::nullopt, p)->url, "https://u.example/short");

  const auto both = parse_manifest(
      json::parse(R"({"version":"6.2.0","platforms":{"linux-x86_64":{"url":"https://u.example/short","signature":"s"},)"
                  R"("linux-x86_64-app":{"url":"https://u.example/long","signature":"s"}}})"));
  // With both keys present the more specific one wins, whatever their order in the manifest.
  EXPECT_EQ(resolve_asset(*both, std::nullopt, p)->url, "https://u.example/long");
  // An explicit target takes exactly its key, with no fallback.
  const auto missing = resolve_asset(*only_short, std::string("linux-x86_64-app"), p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-x86_64-app` was not found in the response `platforms` object");

  const auto other = parse_manifest(json::parse(
      R"({"version":"6.2.0","platforms":{"darwin-aarch64":{"url":"https://u.example/mac","signature":"s"}}})"));
  // The message lists the keys in the order in which they were tried.
  EXPECT_EQ(resolve_asset(*other, std::nullopt, p).error(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  const auto flat = parse_manifest(json::parse(R"({"version":"6.2.0","url":"https://u.example/f","signature":"s"})"));
  // A flat manifest has no keys to match, so the target is ignored and no error arises.
  EXPECT_EQ(resolve_asset(*flat, std::string("anything"), p)->url, "https://u.example/f");
}

TEST(bundle_path, macos_layout_and_plain_folder) {
  EXPECT_EQ(bundle_path_for("/Applications/Vantoro.app/Contents/MacOS/dorvan-builder").value(),
            "/Applications/Vantoro.app");
  EXPECT_EQ(bundle_path_for("/opt/dorvan-builder/dorvan-builder").value(), "/opt/dorvan-builder");
  // A folder called "MacOS" without "Contents" above it is treated as an ordinary folder.
  EXPECT_EQ(bundle_path_for("/opt/MacOS/dorvan-builder").value(), "/opt/MacOS");
  // A bare file name has no parent folder, so there is nothing to replace.
  EXPECT_EQ(bundle_path_for("dorvan-builder").error(), "Failed to determine updater package extract path.");
}

}  // namespace
}  // namespace dorvan::services::updater
