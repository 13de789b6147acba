/*
 * Checks how envelope text is read and written back, and how item types map to rate limit
 * categories. The first test parses a two-item text, then feeds the serialized form back through
 * the parser, so reading and writing are held to each other. The others cover a bare header, texts
 * that must be refused, and the category table. Each table-driven check prints its row on failure.
 */
#include "services/reporting/envelope.h"

#include <gtest/gtest.h>

namespace dorvan::services::reporting {
namespace {

TEST(envelope, reads_items_with_and_without_length_and_writes_them_back) {
  // An attachment whose payload holds newlines needs its length; an event
  // without one runs to the end of its line; the last newline is optional.
  const std::string text =
      "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n"
      "{\"type\":\"attachment\",\"length\":7,\"filename\":\"a.txt\"}\n"
      "ab\ncd\ne\n"
      "{\"type\":\"event\"}\n"
      "{\"message\":\"hi\"}";
  // The payload "ab\ncd\ne" is 2 + 1 + 2 + 1 + 1 = 7 bytes, matching the length in its header, so
  // its inner newlines do not end it.
  auto parsed = parse_envelope(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->items[0].payload, "ab\ncd\ne");
  EXPECT_EQ(parsed->items[1].payload, "{\"message\":\"hi\"}");
  ASSERT_NE(parsed->event_item(), nullptr);
  EXPECT_EQ(parsed->event_item()->payload, "{\"message\":\"hi\"}");

  // Writing gives the event item a length it did not have when read: {"message":"hi"} is 16 bytes.
  auto again = parse_envelope(parsed->serialize());
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->items.size(), 2u);
  EXPECT_EQ(again->items[0].payload, "ab\ncd\ne");
  EXPECT_EQ(again->items[1].header["length"], 16);
  EXPECT_EQ(again->header, parsed->header);
}

TEST(envelope, an_envelope_of_only_a_header_has_no_items) {
  for (const char* text : {"{}", "{}\n"}) {
    auto parsed = parse_envelope(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(parsed->items.empty());
    EXPECT_EQ(parsed->event_item(), nullptr);
  }
}

TEST(envelope, refuses_what_is_not_an_envelope) {
  // The brackets balance, so this is valid JSON and only its depth can get it refused.
  const std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}\n";
  const std::pair<const char*, std::string> cases[] = {
      {"empty text", ""},
      {"header not JSON", "event\n{\"type\":\"event\"}\n{}"},
      {"header an array", "[]\n"},
      {"item header not an object", "{}\n42\n{}"},
      {"item without type", "{}\n{\"length\":2}\n{}"},
      {"item type not a string", "{}\n{\"type\":1}\n{}"},
      {"length past the end", "{}\n{\"type\":\"event\",\"length\":100}\n{}"},
      {"negative length", "{}\n{\"type\":\"event\",\"length\":-1}\n{}"},
      {"length as text", "{}\n{\"type\":\"event\",\"length\":\"2\"}\n{}"},
      {"payload longer than length", "{}\n{\"type\":\"event\",\"length\":1}\n{}"},
      {"header nested past the limit", deep},
  };
  // In the row with length 1, the payload "{}" leaves a "}" where a newline or the end of the text
  // must come.
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_envelope(text)) << name;
}

TEST(envelope, item_types_count_against_their_rate_limit_category) {
  const std::pair<const char*, const char*> cases[] = {
      {"event", "error"},           {"transaction", "transaction"}, {"session", "session"},     {"sessions", "session"},
      {"attachment", "attachment"}, {"client_report", "internal"},  {"replay_event", "replay"},
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(item_category(type), category) << type;
}

}  // namespace
}  // namespace dorvan::services::reporting
