/*
 * Runs write_page_event on page events given as JSON text and checks both the bytes it writes and
 * what they parse to. The parameterised cases share one scope holding a tag, a context and a
 * breadcrumb, so merging with the scope runs in each; the members common to them are checked
 * first, then the case's own check is called. The plain tests pass an empty scope and cover
 * refused text and the byte limit. Id, time, release and environment come from fill_of, so sizes
 * and texts repeat from run to run.
 */
#include "services/reporting/page_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>

namespace dorvan::services::reporting {
namespace {

using nlohmann::json;

// Differs from the ids the pages below send, so finding it in an event shows that the page's own
// was missing or refused.
auto fixed_id() -> std::string {
  return "fedcba9876543210fedcba9876543210";
}
auto fixed_now() -> std::string {
  return "2026-12-18T03:00:00.000Z";
}

// 100 breadcrumbs is more than any test here sends, so only max_bytes can make some go.
auto fill_of(std::size_t max_bytes = k_max_event_bytes) -> event_fill {
  return {.release = "dorvan-builder@6.1.4",
          .environment = "qa",
          .max_breadcrumbs = 100,
          .max_bytes = max_bytes,
          .new_event_id = fixed_id,
          .now = fixed_now};
}

auto lower(std::string s) -> std::string {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

auto count(const std::string& text, std::string_view word) -> std::size_t {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

struct page_case {
  const char* name;
  std::string text;
  // Checks the event written, given also as parsed JSON.
  std::function<void(const std::string&, const json&)> check;
};

// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const page_case& c, std::ostream* os) {
  *os << c.name;
}

class page_event_written : public ::testing::TestWithParam<page_case> {};

TEST_P(page_event_written, from_its_text) {
  scope s;
  s.set_tag("os", "linux");
  s.set_context("os", {{"name", "Linux"}});
  s.breadcrumbs.push_back({{"message", "native"}});
  const auto written = write_page_event(GetParam().text, s, fill_of());
  ASSERT_TRUE(written);
  // Parsing without exceptions turns broken output into a discarded value, which is no object, so
  // the next assertion fails and shows the text.
  const auto event = json::parse(written->json, nullptr, false);
  ASSERT_TRUE(event.is_object()) << written->json;
  EXPECT_EQ(written->event_id, event["event_id"]);
  EXPECT_EQ(event["platform"], "javascript");
  EXPECT_EQ(event["release"], "dorvan-builder@6.1.4");
  EXPECT_EQ(event["environment"], "qa");
  EXPECT_FALSE(event.contains("dist"));
  GetParam().check(written->json, event);
}

INSTANTIATE_TEST_SUITE_P(
    reporting, page_event_written,
    ::testing::Values(
        page_case{"what_the_page_wrote_stays_byte_for_byte",
                  R"({ "exception" : {"values":[{"value":"caf\u00e9 \/ 1.50"}]}, "n" : 1.50,
                       "big": 100000000000000000000, "tags": { "os" : "page",  "x":1 } })",
                  [](const std::string& text, const json& event) {
                    EXPECT_NE(text.find(R"("exception":{"values":[{"value":"caf\u00e9 \/ 1.50"}]})"),
                              std::string::npos);
                    EXPECT_NE(text.find(R"("n":1.50)"), std::string::npos);
                    EXPECT_NE(text.find(R"("big":100000000000000000000)"), std::string::npos);
                    // The page's tags win; the scope adds what they lack.
                    EXPECT_EQ(event["tags"], (json{{"os", "page"}, {"x", 1}}));
                    EXPECT_EQ(event["contexts"], (json{{"os", {{"name", "Linux"}}}}));
                    EXPECT_EQ(event["level"], "error");
                    EXPECT_EQ(event["timestamp"], fixed_now());
                    EXPECT_EQ(event["event_id"], fixed_id());
                  }},
        page_case{"the_user_agent_goes_under_every_spelling",
                  R"({"request":{"headers":{"User-Agent":"Mozilla/1"},"url":"u",
                       "headers":{"user-agent":"Mozilla/2","User\u002dAgent":"Mozilla/3","USER-AGENT":"Mozilla/4","Accept":"*/*"}}})",
                  [](const std::string& text, const json& event) {
                    // The first "headers" object goes because the request is parsed, where a later
                    // duplicate replaces an earlier one; the three spellings in the second go by
                    // the case-blind comparison of decoded keys.
                    EXPECT_EQ(count(lower(text), "mozilla"), 0u) << text;
                    EXPECT_EQ(event["request"], (json{{"url", "u"}, {"headers", {{"Accept", "*/*"}}}}));
                  }},
        page_case{"the_user_agent_goes_from_header_pairs",
                  R"({"request":{"headers":[["User-Agent","Mozilla/1"],["Accept","*/*"],["user-agent","Mozilla/2"]]}})",
                  [](const std::string& text, const json& event) {
                    EXPECT_EQ(count(lower(text), "mozilla"), 0u) << text;
                    // The expected list is parsed from text because a braced list of string pairs
                    // would build a JSON object, not an array.
                    EXPECT_EQ(event["request"]["headers"], json::parse(R"([["Accept","*/*"]])"));
                  }},
        page_case{"replaced_members_go_however_the_page_spells_them",
                  R"({"rel\u0065ase":"page@1","environment":"a","environment":"b","dist":"7","platform":"node",
                       "event_id":"0123456789abcdef0123456789abcdef","sdk":null})",
                  [](const std::string& text, const json& event) {
                    EXPECT_EQ(count(text, "\"release\""), 1u);
                    EXPECT_EQ(count(text, "\"environment\""), 1u);
                    EXPECT_EQ(count(text, "\"platform\""), 1u);
                    EXPECT_EQ(text.find("page@1"), std::string::npos);
                    EXPECT_EQ(event["event_id"], "0123456789abcdef0123456789abcdef");
                    EXPECT_TRUE(event["sdk"].is_null()) << "an sdk the page gave stays, even null";
                  }},
        page_case{
            "the_last_of_duplicated_members_counts",
            R"({"level":"info","level":"warning","timestamp":1.5,"timestamp":null,"event_id":"0123456789abcdef0123456789abcdef","event_id":"ABC"})",
            [](const std::string& text, const json& event) {
              EXPECT_EQ(event["level"], "warning");
              EXPECT_EQ(event["timestamp"], fixed_now());
              // The unusable "ABC" clears the good id read before it, so the fill's id is taken,
              // not the page's earlier one. The timestamp works alike: the last is null, which
              // counts as missing.
              EXPECT_EQ(event["event_id"], fixed_id());
              EXPECT_EQ(count(text, "\"level\""), 1u);
            }},
        page_case{"the_scope_replaces_members_that_are_not_objects",
                  "\xEF\xBB\xBF"
                  R"({"tags":[1],"contexts":"x","breadcrumbs":{"values":[1,{"m":"page"},"s"],"other":true}})",
                  [](const std::string&, const json& event) {
                    EXPECT_EQ(event["tags"], (json{{"os", "linux"}}));
                    EXPECT_EQ(event["contexts"], (json{{"os", {{"name", "Linux"}}}}));
                    // Of the page's values only the object stays, after the scope's breadcrumb; 1,
                    // "s" and the member "other" go.
                    EXPECT_EQ(event["breadcrumbs"], (json{{"values", {{{"message", "native"}}, {{"m", "page"}}}}}));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw copy passes on whatever lies inside a member it does not read: each
// of these would reach the service as broken JSON, or as JSON the client
// never took before.
TEST(page_event, text_that_is_not_one_json_object_is_refused) {
  // Most rows break inside a value that is otherwise only copied, so the full check before copying
  // has to catch them. Others are wrong as a whole: a second object after the first, an array at
  // the root, empty text. The 600 brackets are balanced, so it is their depth that is refused.
  const std::string rows[] = {
      R"({"exception":[1 2]})",
      R"({"exception":{"values":[{"a":1,}]}})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":1e400})",
      R"({"a":01})",
      R"({"a":nul})",
      R"({"a":truex})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":1} {"b":2})",
      R"({"a":1)",
      R"([{"a":1}])",
      "{\"a\":\"x\0\"}",
      "",
      "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
  };
  for (const auto& text : rows) {
    const auto written = write_page_event(text, scope{}, fill_of());
    ASSERT_FALSE(written) << text << " gave " << written->json;
    EXPECT_EQ(written.error(), unwritten::unreadable) << text;
  }
  // A NUL byte ends the text, as the client's reader has always taken it.
  EXPECT_TRUE(write_page_event(std::string_view("{\"a\":1}\0junk", 12), scope{}, fill_of()));
}

// The bound counts the bytes that go out, the page's own spacing included.
TEST(page_event, the_oldest_breadcrumbs_go_until_the_written_text_fits) {
  std::string text = R"({"message":"m","breadcrumbs":[)";
  for (int i = 0; i < 5; ++i)
    text += std::string(i ? "," : "") + R"({   "message"   :   "crumb )" + std::to_string(i) + "\"   }";
  text += "]}";
  // Nothing means the event was refused, an empty array that it was written without breadcrumbs.
  auto kept_with = [&](std::size_t max_bytes) -> std::optional<json> {
    const auto written = write_page_event(text, scope{}, fill_of(max_bytes));
    if (!written) return std::nullopt;
    EXPECT_LE(written->json.size(), max_bytes);
    const auto event = json::parse(written->json);
    return event.contains("breadcrumbs") ? event["breadcrumbs"]["values"] : json::array();
  };
  const auto all = write_page_event(text, scope{}, fill_of());
  ASSERT_TRUE(all);
  // Each breadcrumb is 33 bytes with its spacing, as 0 to 4 are all one digit; leaving one out
  // saves 34 with its comma. A limit 68 bytes below the full size thus keeps exactly three.
  const std::size_t crumb = std::string(R"({   "message"   :   "crumb 0"   })").size();
  const auto three = kept_with(all->json.size() - 2 * (crumb + 1));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, json::parse(R"([{"message":"crumb 2"},{"message":"crumb 3"},{"message":"crumb 4"}])"));
  // One byte less and a third breadcrumb has to go, which leaves two.
  EXPECT_EQ(kept_with(all->json.size() - 2 * (crumb + 1) - 1)->size(), 2u);
  // Without any the member goes too; smaller than that, the event is lost.
  const auto bare = write_page_event(R"({"message":"m"})", scope{}, fill_of());
  ASSERT_TRUE(bare);
  // The limit is the size of the same event without breadcrumbs, so it is met only when the
  // member's own wrapping goes as well.
  EXPECT_EQ(write_page_event(text, scope{}, fill_of(bare->json.size()))->json, bare->json);
  const auto too_large = write_page_event(text, scope{}, fill_of(bare->json.size() - 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), unwritten::too_large);
}

}  // namespace
}  // namespace dorvan::services::reporting
