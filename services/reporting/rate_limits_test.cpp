/*
 * Feeds hand-built response heads to a fresh rate_limits in each block and probes limited() at
 * offsets from one fixed t0. Time is passed in as an argument, so nothing sleeps and each expiry
 * is checked without waiting for it.
 */
#include "services/reporting/rate_limits.h"

#include <gtest/gtest.h>

namespace dorvan::services::reporting {
namespace {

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
    // The lower-case name and the 200 status matter here: the header has to be found whatever its
    // case, and on a successful answer too.
    l.update(head(200, {{"x-sentry-rate-limits", "30::organization"}}), t0);  // empty categories: all
    EXPECT_TRUE(l.limited("attachment", t0 + 29s));
  }
  {
    rate_limits l;
    // A fraction must not be rejected as unreadable: that would mean 60 seconds, and the check at
    // 4 seconds would fail.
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
    // Neither call may leave a limit behind: Retry-After does not count on a 500, and no entry
    // here has a usable number of seconds.
    l.update(head(200, {{"X-Sentry-Rate-Limits", "garbage, -1:error, x:error"}}), t0);
    EXPECT_FALSE(l.limited("error", t0));
  }
}

}  // namespace
}  // namespace dorvan::services::reporting
