#include "services/reporting/dsn.h"

#include <gtest/gtest.h>

namespace dorvan::services::reporting {
namespace {

TEST(dsn, parses_the_parts_and_names_the_envelope_endpoint) {
  struct row {
    const char* text;
    const char* url;
    const char* auth;
  };
  const row rows[] = {
      {"https://abc123@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123"},
      {"http://pub:sec@127.0.0.1:9000/prefix/sub/7/", "http://127.0.0.1:9000/prefix/sub/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec"},
      {"http://k@[::1]:8080/1", "http://[::1]:8080/api/1/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=k"},
      // The scheme in any letter case.
      {"HTTPS://abc123@host.example/42", "https://host.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123"},
      {"Http://abc123@host.example/42", "http://host.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123"},
  };
  for (const auto& r : rows) {
    auto d = parse_dsn(r.text);
    ASSERT_TRUE(d) << r.text << ": " << d.error();
    EXPECT_EQ(d->envelope_url(), r.url);
    EXPECT_EQ(d->auth_header("c/1"), r.auth);
    EXPECT_EQ(parse_dsn(d->text())->envelope_url(), r.url);
    EXPECT_EQ(d->text().find(":sec@"), std::string::npos) << "the secret stays out of envelope headers";
  }
}

TEST(dsn, refuses_text_that_is_no_dsn_or_would_reach_the_headers) {
  const char* cases[] = {
      "",
      "not a dsn",
      "ftp://key@host/1",
      "https://host/1",           // no key
      "https://@host/1",          // empty key
      "https://key@/1",           // no host
      "https://key@host",         // no project
      "https://key@host/",        // no project
      "https://key@host/1?x=y",   // query
      "https://key@host/1#frag",  // fragment
      "https://ke y@host/1",      // space in the key
      "https://key\r\nX-Injected: 1@host/1",
      "https://key,sentry_key=other@host/1",
      "https://key@host/1\r\nX: y",
      "https://key@ho\"st/1",
      "https://key@host//1",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_dsn(text)) << text;
}

}  // namespace
}  // namespace dorvan::services::reporting
