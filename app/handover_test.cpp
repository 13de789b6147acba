/*
 * Runs decide_instance against a fake bus whose claim and hand-over answers are scripted, so no
 * session bus or second process is needed. A test fills the script, makes the call, then compares
 * the returned decision, the requests and claims the fake recorded, and the text written to a
 * temporary file in place of stderr. The parameterised rows walk through bus answers for both
 * callers, the one that may claim the name and the one that may not. The last tests cover the ids
 * of hand-overs and the ledger that recognises an id it has already taken.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "app/handover.h"
#include "platform/instance_fake.h"

namespace dorvan {
namespace {

using platform::claim_result;
using platform::hand_over_result;
using testing::ElementsAre;
using testing::HasSubstr;
using request = platform::fake_instance_bus::request;

// decide_instance only passes the id to the bus and quotes it in messages, so the tests need one
// fixed value to compare with.
constexpr std::string_view k_id = "com.dazadozari.dorvanbuilder";

// What decide_instance writes to its error stream.
class captured_err {
 public:
  captured_err() : m_file(std::tmpfile()) {}
  // Closing a tmpfile stream also deletes its file, so nothing stays on disk after a test.
  ~captured_err() { std::fclose(m_file); }
  // A copy would hold the same stream and close it a second time.
  captured_err(const captured_err&) = delete;
  auto operator=(const captured_err&) -> captured_err& = delete;
  auto file() -> std::FILE* { return m_file; }
  // Returns everything written so far. The rewind is also what allows reading after writing on one
  // stream, and since each call starts again from the beginning, a second call returns the earlier
  // text too.
  auto text() -> std::string {
    std::rewind(m_file);
    std::string out;
    // The character stays an int until it has been compared, so that a 0xff byte is not taken for
    // EOF.
    for (int c = std::fgetc(m_file); c != EOF; c = std::fgetc(m_file)) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* m_file;
};

// Two starts share one bus, so the recorded requests show both the filtering and that each start
// keeps its own id. Of the first start's five arguments three are links. Their spaces, capitals
// and raw bytes must survive, because the test compares whole strings.
TEST(hand_over, a_later_start_hands_its_links_as_given_in_order_and_nothing_else) {
  platform::fake_instance_bus bus;
  bus.hand_over_results = {hand_over_result::delivered};
  captured_err err;
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so a conversion on the way would change
  // or lose them.
  const std::string not_utf8 = "vantoro://x/\xff\xfe";
  const auto decision =
      decide_instance(bus, k_id, {"--verbose", " vantoro://space/1 ", "notes.txt", not_utf8, "VANTORO://a/2"}, "id-1",
                      false, err.file());
  EXPECT_EQ(decision.ended, 0);
  // Without a link the running instance is only asked to come forward.
  EXPECT_EQ(decide_instance(bus, k_id, {"--verbose"}, "id-2", false, err.file()).ended, 0);
  EXPECT_THAT(bus.requests,
              ElementsAre(request{std::string(k_id), {" vantoro://space/1 ", not_utf8, "VANTORO://a/2"}, "id-1"},
                          request{std::string(k_id), {}, "id-2"}));
  // With may_claim false the name is never claimed, even though the bus would record an attempt.
  EXPECT_TRUE(bus.claims.empty());
  EXPECT_EQ(err.text(), "");
}

// Each row: what the bus answers, and what the executable (which only hands
// over) and the application (which may claim the name) then do.
struct decision_case {
  const char* name;
  // The answers to claim, in order. Rows for the executable leave this empty because it never
  // claims.
  std::deque<claim_result> claims;
  std::deque<hand_over_result> hand_overs;
  bool may_claim;
  // Zero when the start ends here, nullopt when it goes on to run the application.
  std::optional<int> ended;
  bool claimed;
  const char* says;  // a part of the one line on stderr, or "" for none
  // How many times hand_over must be called, which tells a retry from a single attempt.
  std::size_t hand_over_calls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// decision_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const decision_case& row, std::ostream* out) {
  *out << row.name;
}

class instance_decision_test : public testing::TestWithParam<decision_case> {};

TEST_P(instance_decision_test, decides_on_what_is_known_to_have_happened) {
  const auto& row = GetParam();
  platform::fake_instance_bus bus;
  bus.claim_results = row.claims;
  bus.hand_over_results = row.hand_overs;
  captured_err err;
  // The single link matters for the busy rows: with no links decide_instance words that message
  // differently.
  const auto decision = decide_instance(bus, k_id, {"vantoro://callback?code=1"}, "same-id", row.may_claim, err.file());
  EXPECT_EQ(decision.ended, row.ended);
  EXPECT_EQ(decision.claimed, row.claimed);
  const auto said = err.text();
  // An empty expectation needs its own exact check, since every text contains the empty string.
  if (*row.says == '\0') {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_THAT(said, HasSubstr(row.says));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  // Stops the test on a wrong count, before the ids are compared.
  ASSERT_EQ(bus.requests.size(), row.hand_over_calls);
  // A hand-over tried again is the same hand-over: the instance takes it once.
  for (const auto& r : bus.requests) EXPECT_EQ(r.hand_over_id, "same-id");
}

// The rows fall into two groups by may_claim. In owners_that_keep_leaving each round claims, gets
// taken, hands over and gets no_instance. The one scripted answer of each kind must serve every
// round, and after the fifth the loop gives up with its message, hence 5 calls. In
// owner_left_so_the_name_is_claimed the second round's claim succeeds, so only 1 hand-over is
// made. Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    rows, instance_decision_test,
    testing::Values(
        // The executable: a call that timed out reached the instance's queue;
        // starting a second instance would deliver the link twice.
        decision_case{"busy_instance_ends_the_start",
                      {},
                      {hand_over_result::busy},
                      false,
                      0,
                      false,
                      "the running instance is busy; the link will arrive when it answers",
                      1},
        decision_case{
            "no_instance_runs_the_application", {}, {hand_over_result::no_instance}, false, std::nullopt, false, "", 1},
        decision_case{"another_owner_is_left_to_the_application",
                      {},
                      {hand_over_result::unavailable},
                      false,
                      std::nullopt,
                      false,
                      "",
                      1},
        decision_case{"no_bus_runs_on_its_own", {}, {hand_over_result::no_bus}, false, std::nullopt, false, "", 1},
        // The application: the name is free, or somebody took it meanwhile.
        decision_case{"free_name_is_claimed", {claim_result::claimed}, {}, true, std::nullopt, true, "", 0},
        decision_case{"name_taken_meanwhile_hands_over",
                      {claim_result::taken},
                      {hand_over_result::delivered},
                      true,
                      0,
                      false,
                      "",
                      1},
        decision_case{"name_taken_by_a_busy_instance",
                      {claim_result::taken},
                      {hand_over_result::busy},
                      true,
                      0,
                      false,
                      "busy",
                      1},
        decision_case{"owner_left_so_the_name_is_claimed",
                      {claim_result::taken, claim_result::claimed},
                      {hand_over_result::no_instance},
                      true,
                      std::nullopt,
                      true,
                      "",
                      1},
        decision_case{"another_program_owns_the_name",
                      {claim_result::taken},
                      {hand_over_result::unavailable},
                      true,
                      std::nullopt,
                      false,
                      "single-instance hand-over is not available",
                      1},
        decision_case{"owners_that_keep_leaving",
                      {claim_result::taken},
                      {hand_over_result::no_instance},
                      true,
                      std::nullopt,
                      false,
                      "single-instance hand-over is not available",
                      5},
        decision_case{"no_session_bus", {claim_result::no_bus}, {}, true, std::nullopt, false, "", 0}),
    [](const testing::TestParamInfo<decision_case>& info) { return std::string(info.param.name); });

TEST(hand_over, the_crash_reporter_never_asks) {
  platform::fake_instance_bus bus;
  // A delivered answer would end the start with 0, so a reporter that did ask would fail the
  // checks on the decision as well.
  bus.hand_over_results = {hand_over_result::delivered};
  captured_err err;
  for (const bool may_claim : {false, true}) {
    // Comparing with a default decision covers both fields: not ended and not claimed.
    EXPECT_EQ(decide_instance(bus, k_id, {"--crash-reporter-server=/tmp/temp-socket-1"}, "x", may_claim, err.file()),
              (instance_decision{}));
    // The argument is matched by its beginning, so the form without a value counts too.
    EXPECT_EQ(decide_instance(bus, k_id, {"--crash-reporter-server"}, "x", may_claim, err.file()).ended, std::nullopt);
  }
  EXPECT_TRUE(bus.requests.empty());
  EXPECT_TRUE(bus.claims.empty());
}

TEST(hand_over, ids_are_fresh_per_start) {
  const auto a = new_hand_over_id();
  // Four 32-bit words at eight hex digits each give 32 characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 128 random bits practically never match.
  EXPECT_NE(a, new_hand_over_id());
}

TEST(hand_over_ledger, takes_each_id_once_within_a_bounded_memory) {
  platform::hand_over_ledger ledger;
  EXPECT_TRUE(ledger.first_time("a"));
  EXPECT_FALSE(ledger.first_time("a"));
  EXPECT_TRUE(ledger.first_time(""));  // a start without an id is never dropped
  EXPECT_TRUE(ledger.first_time(""));
  // Ids longer than the kept size compare by their kept part.
  const std::string long_id(platform::hand_over_ledger::k_id_size, 'x');
  // The two ids differ only after the first k_id_size characters, so the second counts as a repeat
  // of the first.
  EXPECT_TRUE(ledger.first_time(long_id + "1"));
  EXPECT_FALSE(ledger.first_time(long_id + "2"));
  // The oldest ids go first once the ledger is full.
  for (std::size_t i = 0; i < platform::hand_over_ledger::k_kept; ++i) ledger.first_time(std::to_string(i));
  // The loop has just added k_kept newer ids, so "a" has been pushed out and counts as new again.
  EXPECT_TRUE(ledger.first_time("a"));
  // Taking "a" again displaced the oldest number, not the newest, which must still be known.
  EXPECT_FALSE(ledger.first_time(std::to_string(platform::hand_over_ledger::k_kept - 1)));
}

}  // namespace
}  // namespace dorvan
