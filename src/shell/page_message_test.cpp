#include "shell/page_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::shell {
namespace {

using nlohmann::json;

auto message(std::string_view call_json) -> std::string {
  return std::string(call_json);
}

TEST(parse_page_message, reads_id_command_key_and_payload) {
  const auto parsed = parse_page_message(
      message(R"({"id":18446744073709551615,"cmd":"plugin:event|listen","key":"k1","payload":{"event":"ready"}})"));
  ASSERT_TRUE(parsed.has_value());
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

// What names no call id cannot be answered; what does is refused with a
// reason, and its key (when it has one) decides whether the page hears back.
TEST(parse_page_message, tells_unanswerable_messages_from_unusable_calls) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
    std::optional<std::string> key;
  } rows[] = {
      {"not json", {}, {}},
      {R"([{"id":1,"cmd":"c","key":"k"}])", {}, {}},
      {R"({"id":1,"cmd":"c","key":"k"} trailing)", {}, {}},
      {R"({"cmd":"c","key":"k"})", {}, {}},
      {R"({"id":-1,"cmd":"c","key":"k"})", {}, {}},
      {R"({"id":1.5,"cmd":"c","key":"k"})", {}, {}},
      {R"({"id":"1","cmd":"c","key":"k"})", {}, {}},
      {R"({"id":18446744073709551616,"cmd":"c","key":"k"})", {}, {}},
      {R"({"id":1,"key":"k"})", 1, "k"},
      {R"({"id":1,"cmd":7,"key":"k"})", 1, "k"},
      {R"({"id":1,"cmd":"c"})", 1, {}},
      {R"({"id":1,"cmd":"c","key":null})", 1, {}},
      {R"({"id":1,"cmd":"c","key":"k","bytes":[1,2]})", 1, "k"},
      {R"({"id":1,"cmd":"c","key":"k","bytes":"QQ="})", 1, "k"},
      {R"({"id":1,"cmd":"c","key":"k","bytes":"QQ*="})", 1, "k"},
      {R"({"id":1,"cmd":"c","key":"k","bytes":"Q=Q="})", 1, "k"},
      {R"({"id":1,"cmd":"c","key":"k","bytes":"Q==="})", 1, "k"},
      {R"({"id":1,"cmd":"c","key":"k","bytes":"QQ==QQ=="})", 1, "k"},
      // A second line in front of the call is no JSON.
      {"https://forged.test/\n{\"id\":5,\"cmd\":\"c\",\"key\":\"k\"}", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_page_message(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().id, row.id);
    EXPECT_EQ(parsed.error().invoke_key, row.key);
    EXPECT_FALSE(parsed.error().reason.empty());
  }
}

}  // namespace
}  // namespace dorvan::shell

namespace dorvan::shell {
namespace {

// Deeply nested arguments would make every later copy or serialisation
// recurse once per level; the parser refuses them before they exist, and the
// call is still answered.
TEST(parse_page_message, arguments_nest_at_most_k_max_nesting_levels) {
  auto nested = [](int levels, std::string_view key = "k") {
    return "{\"id\":7,\"cmd\":\"c\",\"payload\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           ",\"key\":\"" + std::string(key) + "\"}";
  };
  EXPECT_TRUE(parse_page_message(nested(k_max_nesting)).has_value());
  for (const int levels : {k_max_nesting + 1, 600, 200000}) {
    const auto deep = parse_page_message(nested(levels));
    ASSERT_FALSE(deep.has_value()) << levels;
    EXPECT_EQ(deep.error().id, 7u) << levels;
    EXPECT_EQ(deep.error().invoke_key, "k") << levels;
    EXPECT_EQ(deep.error().reason, "the call's arguments nest deeper than 511 levels");
  }
  // The key is read even with a lone surrogate in it; a nested "id" is not
  // the call's.
  EXPECT_EQ(parse_page_message(nested(600, "k\\ud800")).error().invoke_key, "k\xEF\xBF\xBD");
  const auto inner_id = parse_page_message("{\"cmd\":\"c\",\"key\":\"k\",\"payload\":" + std::string(600, '[') +
                                           "{\"id\":3}" + std::string(600, ']') + "}");
  EXPECT_EQ(inner_id.error().id, std::nullopt);
  // Brackets inside strings do not count.
  const auto in_string = "{\"id\":1,\"cmd\":\"c\",\"key\":\"k\",\"payload\":\"" + std::string(100000, '[') + "\"}";
  EXPECT_TRUE(parse_page_message(in_string).has_value());
}

// Large strings travel after the header as they are. Lengths count UTF-16
// code units: a character outside the BMP is two, one of two or three bytes
// is one.
TEST(parse_page_message, raw_strings_follow_the_header_in_order) {
  const std::string head = R"({"id":9,"cmd":"c","key":"k",)";
  const std::string long_text = std::string(1000, 'x') + "\xC3\xA9" + std::string(13, 'y') + "\xF0\x9F\x98\x80" +
                                std::string(70000, 'z') + "\xE2\x82\xAC";
  struct row {
    std::string text;
    json args;
  };
  const row rows[] = {
      {head + R"("payload":{"n":1},"raw":[["a",3],["b",2]]})" + "\nxyz\n\xC3\xBC\xC3\xA9",
       {{"n", 1}, {"a", "xyz"}, {"b", "\xC3\xBC\xC3\xA9"}}},
      // Line breaks and header-like text inside a raw string are its own.
      {head + R"("raw":[["a",6],["b",0]]})" + "\n\n{\"id\"\n", {{"a", "\n{\"id\""}, {"b", ""}}},
      {head + R"("raw":[["a",3]]})" + "\n\xF0\x9F\x98\x80q", {{"a", "\xF0\x9F\x98\x80q"}}},
      {head + R"("raw":[["long",71017]]})" + "\n" + long_text, {{"long", long_text}}},
      // Bytes that are no UTF-8 are repaired, one unit each.
      {head + R"("raw":[["a",2]]})" + "\n\xFF" + "b",
       {{"a",
         "\xEF\xBF\xBD"
         "b"}}},
      {head + R"("raw":[]})", json::object()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 120));
    const auto parsed = parse_page_message(r.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    EXPECT_EQ(std::get<json>(parsed->args), r.args);
  }

  // Whatever does not add up is refused, and still answered.
  const std::string refused[] = {
      head + R"("raw":[["a",2]]})" + "\nxyz",
      head + R"("raw":[["a",4]]})" + "\nxyz",
      head + R"("raw":[["a",1]]})" + "\n\xF0\x9F\x98\x80",
      head + R"("raw":[["a",1],["b",1]]})" + "\nxy",
      head + R"("payload":{"a":1},"raw":[["a",1]]})" + "\nx",
      head + R"("raw":[["a",1],["a",1]]})" + "\nx\ny",
      head + R"("payload":[],"raw":[["a",1]]})" + "\nx",
      head + R"("bytes":"QQ==","raw":[["a",1]]})" + "\nx",
      head + R"("raw":{"a":1}})" + "\nx",
      head + R"("raw":[["a"]]})" + "\nx",
      head + R"("raw":[[1,1]]})" + "\nx",
      head + R"("raw":[["a",-1]]})" + "\nx",
      head + R"("raw":[["a",1.5]]})" + "\nx",
      // A tail needs a list, and a list needs its strings.
      head + R"("payload":{}})" + "\nx",
      head + R"("payload":{}})" + "\n",
      head + R"("raw":[["a",1]]})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    const auto parsed = parse_page_message(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().id, 9u);
    EXPECT_EQ(parsed.error().invoke_key, "k");
    EXPECT_EQ(parsed.error().reason, "the call's arguments could not be read");
  }
}

}  // namespace
}  // namespace dorvan::shell

namespace dorvan::shell {
namespace {

// A string that ends in U+0000 arrives whole: as an escape in the JSON text
// below 1 Ki characters, as the last byte of the message above. The text is
// built as the page half of the bridge sends it and read as the native half
// does, frame facts first.
// A queued report of 20 MiB gets a longer first line and a line at its end
// before it is sent: that must not make a second copy of it.
TEST(parse_page_message, a_large_raw_string_grows_a_little_in_place) {
  const std::string big = "{}\n" + std::string(2 * 1024 * 1024, 'a');
  auto parsed = parse_page_message(R"({"id":1,"cmd":"c","key":"k","raw":[["envelope",)" + std::to_string(big.size()) +
                                   "]]}\n" + big);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  auto text = std::move(std::get<json>(parsed->args)["envelope"].get_ref<std::string&>());
  ASSERT_EQ(text, big);
  const auto* at = text.data();
  text.replace(0, 2, R"({"sent_at":"2026-12-18T07:00:00.000Z"})");
  text += std::string(1000, 'r');
  EXPECT_EQ(text.data(), at);
}

TEST(parse_page_message, a_final_nul_character_is_kept_at_every_length) {
  for (const std::size_t length :
       {std::size_t{10}, std::size_t{1023}, std::size_t{1024}, std::size_t{2000}, std::size_t{70000}}) {
    SCOPED_TRACE(length);
    const std::string text = std::string(length - 1, 'n') + std::string(1, '\0');
    std::string call;
    if (length < 1024) {
      call = json{{"id", 4}, {"cmd", "plugin:path|basename"}, {"key", "k"}, {"payload", {{"path", text}}}}.dump();
      EXPECT_NE(call.find("\\u0000\"}"), std::string::npos) << call.substr(call.size() - 40);
    } else {
      call = R"({"id":4,"cmd":"plugin:path|basename","key":"k","payload":{},"raw":[["path",)" + std::to_string(length) +
             "]]}\n" + text;
      ASSERT_EQ(call.back(), '\0');
    }
    const auto parsed = parse_page_message(call);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    const auto& path = std::get<json>(parsed->args).at("path").get_ref<const std::string&>();
    EXPECT_EQ(path.size(), length);
    EXPECT_EQ(path, text);
  }
}

}  // namespace
}  // namespace dorvan::shell

namespace dorvan::shell {
namespace {

// Calls that wait for their answer are admitted while what they hold fits;
// each gives its share back when its ticket goes, even after the budget.
TEST(waiting_budget, admits_within_the_limit_and_takes_back_what_goes) {
  std::optional<waiting_budget::ticket> late;
  {
    waiting_budget budget(10'000);
    auto a = budget.admit(6'000);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(budget.admit(4'001).has_value());
    EXPECT_EQ(budget.held(), 6'000u);
    auto b = budget.admit(4'000);
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(budget.admit(1).has_value());
    EXPECT_FALSE(budget.admit(SIZE_MAX).has_value());
    auto copy = *a;  // a copy of a ticket is the same call
    a.reset();
    EXPECT_FALSE(budget.admit(1).has_value());
    copy.reset();
    EXPECT_EQ(budget.held(), 4'000u);
    EXPECT_TRUE(budget.admit(6'000).has_value());  // dropped at once
    late = std::move(b);
  }
  late.reset();  // the budget has gone: nothing to give back to, nothing breaks
}

}  // namespace
}  // namespace dorvan::shell
