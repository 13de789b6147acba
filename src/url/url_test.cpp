/*
 * Checks url::parse and the accessors of its result in two ways: against two JSON reference files,
 * and against small hand-written cases for error messages, components, relative references and
 * extreme input. The reference tests load a file, pass over entries that are not objects and
 * inputs listed in a skip table, and compare the rest field by field. They count what they skip
 * and compare that with the size of the table, so the tables have to stay in step with the data.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace dorvan::url {
namespace {

using json = nlohmann::json;

json load_reference(const char* name) {
  std::ifstream in(std::string(DORVAN_REFERENCE_DIR) + "/" + name);
  // This check is non-fatal, since gtest's ASSERT macros need a function returning void. With a
  // file that cannot be opened, execution goes on to json::parse, which throws on the unreadable
  // stream and so fails the calling test.
  EXPECT_TRUE(in.good()) << "missing reference file " << name;
  return json::parse(in);
}

// Cases of the reference data we do not pass, with the reason. Domain to
// ASCII goes through libidn2, which applies IDNA2008 rules on top of UTS #46
// (hyphen positions, label length, a stricter repertoire) that browsers
// switch off.
const std::map<std::string, std::string> k_skipped_url_cases = {
    {"ftp://%e2%98%83", "libidn2 refuses U+2603, which IDNA2008 disallows and UTS #46 allows"},
    {"https://%e2%98%83", "libidn2 refuses U+2603, which IDNA2008 disallows and UTS #46 allows"},
};

// Keys are compared with the whole input byte for byte, hence the escaped UTF-8. Each key must
// occur exactly once in the data, or the count at the end of the test is off.
const std::map<std::string, std::string> k_skipped_toascii_cases = {
    {"aa--", "libidn2 enforces CheckHyphens (hyphens in positions 3 and 4)"},
    {"a\xE2\x80\xA0--", "libidn2 enforces CheckHyphens (hyphens in positions 3 and 4)"},
    {"ab--c", "libidn2 enforces CheckHyphens (hyphens in positions 3 and 4)"},
    {"-\xE2\x80\xA0", "libidn2 enforces CheckHyphens (leading hyphen)"},
    {"x-.\xC3\x9F", "libidn2 enforces CheckHyphens (trailing hyphen)"},
    {"-x.\xC3\x9F", "libidn2 enforces CheckHyphens (leading hyphen)"},
    {"ab--c.\xC3\x9F", "libidn2 enforces CheckHyphens (hyphens in positions 3 and 4)"},
    {"\xD9\x8A.1", "libidn2 checks the Bidi rule per label only, not across the domain"},
    {"xn--mhb.1", "libidn2 checks the Bidi rule per label only, not across the domain"},
    {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0",
     "libidn2 enforces the 63-octet DNS label limit"},
};

TEST(url_parser, agrees_with_reference_test_data) {
  const json data = load_reference("urltestdata.json");
  int checked = 0, skipped = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (k_skipped_url_cases.contains(input)) {
      ++skipped;
      continue;
    }
    // The case is const, and operator[] on const JSON needs the key to exist, so every case must
    // carry "base", if only as null. "origin" may be absent and is therefore looked up with
    // contains first.
    SCOPED_TRACE("input: " + input + (c["base"].is_string() ? "  base: " + c["base"].get<std::string>() : ""));
    // Declared outside the if so that the copied base is still alive when its address goes to
    // url::parse below.
    std::optional<url> base;
    if (c["base"].is_string()) {
      auto b = url::parse(c["base"].get<std::string>());
      // A base that fails to parse ends the whole test, while a failing input further down is
      // recorded and the loop moves on.
      ASSERT_TRUE(b.has_value()) << "base does not parse";
      base = *b;
    }
    auto u = url::parse(input, base ? &*base : nullptr);
    ++checked;
    if (c.value("failure", false)) {
      // gtest evaluates the streamed message only when the expectation fails, which is exactly
      // when u holds a value to dereference.
      EXPECT_FALSE(u.has_value()) << "parsed as " << u->href();
      continue;
    }
    if (!u) {
      ADD_FAILURE() << "does not parse: " << u.error();
      continue;
    }
    EXPECT_EQ(u->href(), c["href"].get<std::string>());
    EXPECT_EQ(u->protocol(), c["protocol"].get<std::string>());
    EXPECT_EQ(u->username(), c["username"].get<std::string>());
    EXPECT_EQ(u->password(), c["password"].get<std::string>());
    EXPECT_EQ(u->host(), c["host"].get<std::string>());
    EXPECT_EQ(u->hostname(), c["hostname"].get<std::string>());
    EXPECT_EQ(u->port(), c["port"].get<std::string>());
    EXPECT_EQ(u->pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(u->search(), c["search"].get<std::string>());
    EXPECT_EQ(u->hash(), c["hash"].get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(u->origin(), c["origin"].get<std::string>());
    }
    // The serialization is a fixed point of the parser.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
  EXPECT_EQ(skipped, static_cast<int>(k_skipped_url_cases.size())) << "a skipped case vanished from the data";
  // Guards against a truncated data file passing with hardly any cases; expected failures count as
  // checked too.
  EXPECT_GT(checked, 800);
}

TEST(url_parser, domain_to_ascii_agrees_with_reference_test_data) {
  const json data = load_reference("toascii.json");
  int skipped = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (k_skipped_toascii_cases.contains(input)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input: " + input);
    // The fixed path "/x" shows that the input stayed within the host: an input such as "a/b"
    // would give the pathname "/b/x".
    auto u = url::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(u.has_value()) << "parsed as " << u->href();
    } else {
      ASSERT_TRUE(u.has_value()) << u.error();
      EXPECT_EQ(u->hostname(), c["output"].get<std::string>());
      EXPECT_EQ(u->pathname(), "/x");
    }
  }
  EXPECT_EQ(skipped, static_cast<int>(k_skipped_toascii_cases.size()));
}

TEST(url_parser, reports_why_input_fails) {
  struct row {
    const char* input;
    const char* message;
  };
  // 65536 is one above the largest 16-bit port. "user@" has credentials but no host, which is
  // reported differently from a host missing on its own.
  const row rows[] = {
      {"no scheme", "Invalid URL"},
      {"https://exa mple.com/", "Invalid host"},
      {"https://example.com:65536/", "Invalid port"},
      {"https://example.com:12a/", "Invalid port"},
      {"https://user@/", "Invalid credentials"},
      {"https:///", "Invalid URL: missing host"},
      {"https://[::1/", "Invalid host"},
  };
  for (const auto& r : rows) {
    auto u = url::parse(r.input);
    ASSERT_FALSE(u.has_value()) << r.input;
    EXPECT_EQ(u.error(), r.message) << r.input;
  }
}

TEST(url_parser, components_of_application_urls) {
  auto u = url::parse("https://USER:pw@Vantoro.App:443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(u.has_value());
  // The host is lowercased but the user name keeps its case, 443 disappears as the default port of
  // https, and "/a/./b/../c" collapses to "/a/c".
  EXPECT_EQ(u->href(), "https://USER:pw@vantoro.app/a/c?q=1#frag");
  EXPECT_EQ(u->origin(), "https://vantoro.app");
  EXPECT_EQ(u->port(), "");
  EXPECT_FALSE(u->port_number().has_value());
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->type_of_host(), host_type::domain);

  auto deep = url::parse("vantoro://open/set?id=12");
  ASSERT_TRUE(deep.has_value());
  EXPECT_FALSE(deep->is_special());
  EXPECT_EQ(deep->hostname(), "open");
  EXPECT_EQ(deep->pathname(), "/set");
  EXPECT_EQ(deep->origin(), "null");

  auto mail = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->pathname(), "someone@example.com");
  EXPECT_EQ(mail->type_of_host(), host_type::none);

  auto base = url::parse("https://vantoro.app/play/index.html?x");
  ASSERT_TRUE(base.has_value());
  // The last segment of the base path is dropped, leaving "/play/", then ".." climbs to "/". The
  // base's query is not inherited.
  auto rel = url::parse("../assets/a b.png", &*base);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->href(), "https://vantoro.app/assets/a%20b.png");
  auto by_string = url::parse("?y", std::string_view("https://vantoro.app/play/"));
  ASSERT_TRUE(by_string.has_value());
  EXPECT_EQ(by_string->href(), "https://vantoro.app/play/?y");
}

TEST(url_parser, survives_hostile_input) {
  // Long and repetitive inputs parse in linear time and never crash.
  std::string deep = "https://h/" + std::string(200000, '/') + std::string(50000, '.') + "/" + std::string(100000, '%');
  auto u = url::parse(deep);
  ASSERT_TRUE(u.has_value());
  std::string dots;
  for (int i = 0; i < 50000; ++i) dots += "../";
  // The first two "../" remove "b" and "a"; the remaining 49998 find the path at its root and must
  // change nothing.
  auto v = url::parse("https://h/a/b/" + dots + "c");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->pathname(), "/c");
  EXPECT_FALSE(url::parse(std::string("https://\xff\xfe/", 11)).has_value());
  // 0xC3 opens a two-byte sequence, but "(" is no continuation byte. Only the 0xC3 is replaced, by
  // U+FFFD in percent-encoded form, and "(" survives.
  auto bad_utf8 = url::parse(std::string("https://h/\xc3(", 12));
  ASSERT_TRUE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8->pathname(), "/%EF%BF%BD(");
}

}  // namespace
}  // namespace dorvan::url
