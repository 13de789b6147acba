#include "services/reporting/transport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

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

auto env_of(std::map<std::string, std::string> vars) -> env_lookup {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(network_settings, proxies_follow_their_order_of_precedence) {
  struct row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* http;
    const char* https;
  };
  const row rows[] = {
      {"none", {}, "", ""},
      {"HTTP_PROXY only: both", {{"HTTP_PROXY", "http://a:1"}}, "http://a:1", "http://a:1"},
      {"http_proxy only: both", {{"http_proxy", "http://b:1"}}, "http://b:1", "http://b:1"},
      {"https_proxy only: https", {{"https_proxy", "http://c:1"}}, "", "http://c:1"},
      {"HTTPS_PROXY only: https", {{"HTTPS_PROXY", "http://d:1"}}, "", "http://d:1"},
      {"upper before lower",
       {{"HTTP_PROXY", "http://a:1"},
        {"http_proxy", "http://b:1"},
        {"HTTPS_PROXY", "http://d:1"},
        {"https_proxy", "http://c:1"}},
       "http://a:1",
       "http://d:1"},
      {"each its own", {{"http_proxy", "http://b:1"}, {"https_proxy", "http://c:1"}}, "http://b:1", "http://c:1"},
  };
  for (const auto& r : rows) {
    const auto s = network_settings::from_environment(env_of(r.env));
    EXPECT_EQ(s.http_proxy, r.http) << r.name;
    EXPECT_EQ(s.https_proxy, r.https) << r.name;
    const auto direct = platform::http_proxy::mode::none;
    EXPECT_EQ(s.proxy_for("http").kind == direct, std::string(r.http).empty()) << r.name;
    EXPECT_EQ(s.proxy_for("https").url, r.https) << r.name;
  }
}

TEST(network_settings, only_the_exact_word_false_turns_certificate_checks_off) {
  const std::pair<const char*, bool> rows[] = {{"false", true}, {"False", false}, {"FALSE", false}, {"0", false},
                                               {"", false},     {"true", false},  {"false ", false}};
  for (const auto& [value, accept] : rows)
    EXPECT_EQ(network_settings::from_environment(env_of({{"SSL_VERIFY", value}})).accept_invalid_certs, accept)
        << value;
  EXPECT_FALSE(network_settings::from_environment(env_of({})).accept_invalid_certs);
}

TEST(rate_limits, reads_categories_retry_after_and_all_category_limits) {
  using namespace std::chrono_literals;
  const auto t0 = rate_limits::clock::now();
  auto head = [](int status, platform::http_headers h) {
    platform::http_head out;
    out.status = status;
    out.headers = std::move(h);
    return out;
  };
  {
    rate_limits l;
    l.update(head(429, {{"X-Sentry-Rate-Limits", "60:error;transaction:organization, 5:session:project"},
                        {"Retry-After", "1000"}}),
             t0);
    EXPECT_TRUE(l.limited("error", t0 + 59s));
    EXPECT_FALSE(l.limited("error", t0 + 61s));
    EXPECT_TRUE(l.limited("transaction", t0 + 30s));
    EXPECT_TRUE(l.limited("session", t0 + 4s));
    EXPECT_FALSE(l.limited("session", t0 + 6s));
    EXPECT_FALSE(l.limited("attachment", t0));  // the header wins over Retry-After
  }
  {
    rate_limits l;
    l.update(head(200, {{"x-sentry-rate-limits", "30::organization"}}), t0);  // empty categories: all
    EXPECT_TRUE(l.limited("attachment", t0 + 29s));
  }
  {
    rate_limits l;
    l.update(head(429, {{"Retry-After", "2.5"}}), t0);
    EXPECT_TRUE(l.limited("error", t0 + 2s));
    EXPECT_FALSE(l.limited("error", t0 + 4s));
  }
  {
    rate_limits l;  // a 429 without a usable Retry-After still holds back for a while
    l.update(head(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), t0);
    EXPECT_TRUE(l.limited("session", t0 + 59s));
  }
  {
    rate_limits l;
    l.update(head(500, {{"Retry-After", "100"}}), t0);
    l.update(head(200, {{"X-Sentry-Rate-Limits", "garbage, -1:error, x:error"}}), t0);
    EXPECT_FALSE(l.limited("error", t0));
  }
}

class outbox_test : public ::testing::Test {
 protected:
  // Not made yet: the code under test makes it.
  void SetUp() override { m_dir = m_root.path / "outbox"; }
  test_support::temp_folder m_root{"outbox"};
  std::filesystem::path m_dir;
};

TEST_F(outbox_test, keeps_the_newest_thirty_and_nothing_older_than_thirty_days) {
  outbox box(m_dir);
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(box.store("{}\n{\"type\":\"event\"}\n{\"n\":" + std::to_string(i) + "}\n"));
  auto entries = box.entries();
  ASSERT_EQ(entries.size(), outbox::k_max_entries);
  std::ifstream first(entries.front());
  std::string text((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("{\"n\":5}"), std::string::npos) << "the oldest five were dropped";
  EXPECT_EQ(std::filesystem::status(m_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(entries.front()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An entry stamped 31 days ago, and a stray file without a stamp, go.
  const auto old_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (std::chrono::system_clock::now() - std::chrono::hours(24 * 31)).time_since_epoch())
                          .count();
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-00001-0001.envelope", static_cast<long long>(old_ms));
  std::ofstream(m_dir / name) << "{}\n";
  std::ofstream(m_dir / "junk.envelope") << "{}\n";
  std::filesystem::remove(entries.back());
  entries = box.entries();
  EXPECT_EQ(entries.size(), outbox::k_max_entries - 1);
  EXPECT_FALSE(std::filesystem::exists(m_dir / name));
  EXPECT_FALSE(std::filesystem::exists(m_dir / "junk.envelope"));
  for (const auto& e : std::filesystem::directory_iterator(m_dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

auto stamp_ms(std::chrono::system_clock::time_point t) -> long long {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

auto entry_named(long long ms) -> std::string {
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-00001-0001.envelope", ms);
  return name;
}

auto names_in(const std::filesystem::path& dir) -> std::vector<std::string> {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a process left when it ended halfway: a claimed entry goes back in
// line (not one whose process still runs), a stale temporary file goes (not
// a fresh one, which may still be written), and an entry from before the
// clock went back is stamped anew so that it ages like the others.
TEST_F(outbox_test, leftovers_of_ended_processes_are_put_right) {
  std::filesystem::create_directories(m_dir);
  const pid_t dead = test_support::ended_process_id();
  const auto now = std::chrono::system_clock::now();
  const auto claimed_by_dead = entry_named(stamp_ms(now - std::chrono::hours(2)));
  const auto claimed_by_live = entry_named(stamp_ms(now - std::chrono::hours(1)));
  std::ofstream(m_dir / (".sending-" + std::to_string(dead) + "-" + claimed_by_dead)) << "{}\n";
  std::ofstream(m_dir / (".sending-" + std::to_string(::getpid()) + "-" + claimed_by_live)) << "{}\n";
  std::ofstream(m_dir / ".stale.envelope.tmp") << "{";
  std::filesystem::last_write_time(m_dir / ".stale.envelope.tmp",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  std::ofstream(m_dir / ".fresh.envelope.tmp") << "{";
  const auto future = entry_named(stamp_ms(now + std::chrono::hours(24 * 365)));
  std::ofstream(m_dir / future) << "{}\n";

  outbox box(m_dir);
  const auto entries = box.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].filename(), claimed_by_dead);
  // The future entry is now stamped within this test's time.
  const auto restamped = entries[1].filename().string();
  EXPECT_NE(restamped, future);
  const auto stamp = std::stoll(restamped.substr(0, 16));
  EXPECT_GE(stamp, stamp_ms(now));
  EXPECT_LE(stamp, stamp_ms(std::chrono::system_clock::now()));
  EXPECT_EQ(names_in(m_dir), (std::vector<std::string>{".fresh.envelope.tmp",
                                                       ".sending-" + std::to_string(::getpid()) + "-" + claimed_by_live,
                                                       claimed_by_dead, restamped}));
}

TEST_F(outbox_test, keeps_at_most_sixty_four_mebibytes_dropping_the_oldest) {
  outbox box(m_dir);
  const std::string big(20 * 1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(box.store("{}\n{\"type\":\"attachment\",\"n\":" + std::to_string(i) + "}\n" + big + "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
  }
  const auto entries = box.entries();
  ASSERT_EQ(entries.size(), 3u);  // 3 x 20 MiB fit, 4 do not
  std::ifstream first(entries.front());
  std::string head(64, '\0');
  first.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_NE(head.find("\"n\":2"), std::string::npos) << "the oldest two went";
  // One that alone exceeds the cap is not kept, and the others stay.
  EXPECT_FALSE(box.store(std::string(outbox::k_max_bytes + 1, 'y')));
  EXPECT_EQ(box.entries().size(), 3u);
}

}  // namespace
}  // namespace dorvan::services::reporting
