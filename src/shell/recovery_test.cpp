/*
 * Pins down the recovery rules with fixed inputs and no window or network. A table of addresses is
 * run through both the retry check and the address builder, so the two cannot drift apart. Time
 * points are passed in by hand, so the minute-long window is tested without waiting.
 */
#include "shell/recovery.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvan::shell {
namespace {

using namespace std::chrono_literals;

TEST(retry_delay, starts_at_a_few_seconds_doubles_and_stops_at_a_minute) {
  EXPECT_EQ(retry_delay(0), 3s);
  EXPECT_EQ(retry_delay(1), 6s);
  EXPECT_EQ(retry_delay(4), 48s);
  EXPECT_EQ(retry_delay(5), 60s);
  // Shifting by 40 would exceed a 32-bit int, so this passes only if the cap is applied before the
  // shift.
  EXPECT_EQ(retry_delay(40), 60s);  // no overflow of the doubling
  EXPECT_EQ(retry_delay(~0u), 60s);
}

struct target_case {
  const char* name;
  const char* url;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const target_case& c, std::ostream* os) {
  *os << c.name;
}

class retry_targets : public testing::TestWithParam<target_case> {};

TEST_P(retry_targets, only_web_pages_and_local_pages_other_than_the_failure_page) {
  EXPECT_EQ(is_retry_target(GetParam().url), GetParam().allowed) << GetParam().url;
  // An address must be built exactly when the target is allowed, whatever the reason or attempt.
  EXPECT_EQ(failure_page_url(GetParam().url, failure_kind::unreachable, 0).has_value(), GetParam().allowed);
}

// The last argument names each test after its case, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cases, retry_targets,
    testing::Values(target_case{"hosted_root", "https://vantoro.app/", true},
                    target_case{"hosted_deep_link", "https://vantoro.app/p/1?x=1#y", true},
                    target_case{"upper_case_scheme", "HTTPS://vantoro.app/", true},
                    target_case{"development_server", "http://localhost:5173/", true},
                    target_case{"loader_page", "vantoro-app://localhost/index.html", true},
                    target_case{"failure_page_itself", "vantoro-app://localhost/offline.html?url=x", false},
                    target_case{"failure_page_bare", "vantoro-app://localhost/offline.html", false},
                    target_case{"other_local_host", "vantoro-app://evil/index.html", false},
                    target_case{"script_address", "javascript:alert(1)", false},
                    target_case{"data_address", "data:text/html,<script>1</script>", false},
                    target_case{"file_address", "file:///etc/passwd", false},
                    target_case{"scheme_only", "https://", false},
                    target_case{"embedded_newline", "https://vantoro.app/\njavascript:1", false},
                    target_case{"empty", "", false}),
    [](const testing::TestParamInfo<target_case>& info) { return std::string(info.param.name); });

// The target carries its own reason and url parameters. Encoding its '&' and '=' keeps them inside
// the one url value, so they cannot override the real ones. Attempt 2 gives the wait of 3 * 4 = 12
// s.
TEST(failure_page_url, carries_reason_wait_and_the_target_as_one_encoded_value) {
  const auto url =
      failure_page_url("https://vantoro.app/a?b=1&reason=tls&url=javascript:x#c", failure_kind::timed_out, 2);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "vantoro-app://localhost/offline.html?reason=timeout&wait=12&url="
            "https%3A%2F%2Fvantoro.app%2Fa%3Fb%3D1%26reason%3Dtls%26url%3Djavascript%3Ax%23c");
  EXPECT_TRUE(is_failure_page(*url));
  // A longer file name and the same path on a web host both fall outside the failure page.
  EXPECT_FALSE(is_failure_page("vantoro-app://localhost/offline.htmlx"));
  EXPECT_FALSE(is_failure_page("https://vantoro.app/offline.html"));
}

TEST(failure_page_url, names_each_reason_as_the_page_reads_it) {
  const std::pair<failure_kind, const char*> rows[] = {
      {failure_kind::offline, "offline"},     {failure_kind::unreachable, "unreachable"},
      {failure_kind::timed_out, "timeout"},   {failure_kind::tls, "tls"},
      {failure_kind::server_error, "server"}, {failure_kind::web_process, "crashed"},
  };
  for (const auto& [kind, code] : rows) {
    EXPECT_EQ(failure_code(kind), code);
    // The leading "?reason=" and trailing "&" bound the word, so a code that merely begins with
    // the expected one would not pass.
    EXPECT_NE(failure_page_url("https://vantoro.app/", kind, 0)->find(std::string("?reason=") + code + "&"),
              std::string::npos);
  }
}

TEST(web_process_watch, reloads_once_and_gives_up_on_a_second_end_within_a_minute) {
  web_process_watch watch;
  // An arbitrary start; only the differences between the times matter.
  const auto t0 = web_process_watch::clock::time_point{} + 1000s;
  using action = web_process_watch::action;
  EXPECT_EQ(watch.on_ended(t0), action::reload);
  EXPECT_EQ(watch.on_ended(t0 + 59s), action::show_failure_page);
  // A minute after the last end, the next one is a first end again.
  EXPECT_EQ(watch.on_ended(t0 + 59s + 60s), action::reload);
  // The reload just before also counted as an end, so one second later the failure page is due
  // again.
  EXPECT_EQ(watch.on_ended(t0 + 59s + 60s + 1s), action::show_failure_page);
}

}  // namespace
}  // namespace dorvan::shell
