#include "shell/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dorvan::shell {
namespace {

using nlohmann::json;

constexpr std::string_view k_location = "vantoro-app://localhost/index.html";

auto message(std::string_view call_json) -> std::string {
  return std::string(k_location) + "\n" + std::string(call_json);
}

TEST(parse_page_message, reads_location_id_command_key_and_payload) {
  const auto parsed = parse_page_message(
      message(R"({"id":18446744073709551615,"cmd":"plugin:event|listen","key":"k1","payload":{"event":"ready"}})"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->page_url, k_location);
  EXPECT_EQ(parsed->id, 18446744073709551615u);
  EXPECT_EQ(parsed->command, "plugin:event|listen");
  EXPECT_EQ(parsed->invoke_key, "k1");
  EXPECT_EQ(std::get<json>(parsed->args), json({{"event", "ready"}}));
}

TEST(parse_page_message, a_missing_payload_is_an_empty_object) {
  const auto parsed = parse_page_message(message(R"({"id":1,"cmd":"app|version","key":"k"})"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<json>(parsed->args), json::object());
}

TEST(parse_page_message, decodes_a_bytes_payload) {
  const struct {
    std::string_view base64;
    bytes expected;
  } rows[] = {
      {"", {}},
      {"QQ==", {'A'}},
      {"QUI=", {'A', 'B'}},
      {"AAECAwT/", {0x00, 0x01, 0x02, 0x03, 0x04, 0xFF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& row : rows) {
    // "bytes" wins over a "payload" beside it.
    const auto parsed = parse_page_message(
        message(R"({"id":2,"cmd":"c","key":"k","payload":{"x":1},"bytes":")" + std::string(row.base64) + "\"}"));
    ASSERT_TRUE(parsed.has_value()) << row.base64;
    ASSERT_TRUE(std::holds_alternative<bytes>(parsed->args)) << row.base64;
    EXPECT_EQ(std::get<bytes>(parsed->args), row.expected) << row.base64;
  }
}

// Page strings may hold lone UTF-16 surrogates; they arrive as U+FFFD, while
// pairs and escaped backslashes are left alone.
TEST(parse_page_message, lone_surrogates_read_as_replacement_characters) {
  const struct {
    std::string_view escaped;
    std::string_view expected;
  } rows[] = {
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(a\udc00\ud800b)",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\\ud800)", "\\ud800"},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_page_message(
        message(R"({"id":1,"cmd":"c","key":"k","payload":{"text":")" + std::string(row.escaped) + "\"}}"));
    ASSERT_TRUE(parsed.has_value()) << row.escaped;
    EXPECT_EQ(std::get<json>(parsed->args)["text"], row.expected) << row.escaped;
  }
}

// Anything that names no call that could be answered is dropped.
TEST(parse_page_message, refuses_malformed_messages) {
  const std::string rows[] = {
      // No newline: the location and the call cannot be told apart.
      R"({"id":1,"cmd":"c","key":"k"})",
      message("not json"),
      message(R"([{"id":1,"cmd":"c","key":"k"}])"),
      message(R"({"id":1,"cmd":"c","key":"k"} trailing)"),
      message(R"({"cmd":"c","key":"k"})"),
      message(R"({"id":-1,"cmd":"c","key":"k"})"),
      message(R"({"id":1.5,"cmd":"c","key":"k"})"),
      message(R"({"id":"1","cmd":"c","key":"k"})"),
      message(R"({"id":18446744073709551616,"cmd":"c","key":"k"})"),
      message(R"({"id":1,"key":"k"})"),
      message(R"({"id":1,"cmd":7,"key":"k"})"),
      message(R"({"id":1,"cmd":"c"})"),
      message(R"({"id":1,"cmd":"c","key":null})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":[1,2]})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":"QQ="})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":"QQ*="})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":"Q=Q="})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":"Q==="})"),
      message(R"({"id":1,"cmd":"c","key":"k","bytes":"QQ==QQ=="})"),
  };
  for (const auto& text : rows) EXPECT_FALSE(parse_page_message(text).has_value()) << text;
}

// The location is the text before the first newline; newlines inside the call
// cannot put another location in its place.
TEST(parse_page_message, the_location_ends_at_the_first_newline) {
  const auto spread = parse_page_message(message("{\n  \"id\": 3,\n  \"cmd\": \"c\",\n  \"key\": \"k\"\n}\n"));
  ASSERT_TRUE(spread.has_value());
  EXPECT_EQ(spread->page_url, k_location);

  const auto escaped =
      parse_page_message(message(R"({"id":4,"cmd":"c","key":"k","payload":"\nhttps://forged.test/\n{\"id\":5}"})"));
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->page_url, k_location);
  EXPECT_EQ(escaped->id, 4u);
  EXPECT_EQ(std::get<json>(escaped->args), "\nhttps://forged.test/\n{\"id\":5}");

  // A second location line makes the rest no JSON.
  EXPECT_FALSE(parse_page_message(message("https://forged.test/\n{\"id\":5,\"cmd\":\"c\",\"key\":\"k\"}")));
}

}  // namespace
}  // namespace dorvan::shell

namespace dorvan::shell {
namespace {

// Deeply nested arguments would make every later copy or serialisation
// recurse once per level; the parser refuses them before they exist.
TEST(parse_page_message, arguments_nest_at_most_k_max_nesting_levels) {
  auto nested = [](int levels) {
    return std::string(k_location) +
           "\n{\"id\":1,\"cmd\":\"c\",\"key\":\"k\",\"payload\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_page_message(nested(k_max_nesting)).has_value());
  EXPECT_FALSE(parse_page_message(nested(k_max_nesting + 1)).has_value());
  EXPECT_FALSE(parse_page_message(nested(200000)).has_value());
  // Brackets inside strings do not count.
  const auto in_string = std::string(k_location) + "\n{\"id\":1,\"cmd\":\"c\",\"key\":\"k\",\"payload\":\"" +
                         std::string(100000, '[') + "\"}";
  EXPECT_TRUE(parse_page_message(in_string).has_value());
}

}  // namespace
}  // namespace dorvan::shell
