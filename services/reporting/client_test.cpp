/*
 * Runs the reporting client against loopback HTTP servers and fake HTTP clients, then reads the
 * recorded requests to see what was sent, kept or dropped. Most tests build a client with make(),
 * which puts a map in place of the process environment, and then capture events directly or pass
 * page envelopes to the plugin through bridge_call. Sending goes on apart from the calling thread,
 * so tests use flush(), wait_for() or close() before they look at requests. The returned guard
 * closes the client when it goes away, which is why many tests keep it in an inner block.
 */
#include "services/reporting/client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <map>
#include <set>
#include <thread>

#include "platform/http_fake.h"
#include "services/reporting/envelope.h"
#include "services/reporting/sentry_plugin.h"
#include "shell/app_fake.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace dorvan::services::reporting {
namespace {

using namespace std::chrono_literals;
using test_support::canned_response;
using test_support::recorded_request;
using test_server = test_support::loopback_server;

// Events are expected to carry this release even where a page event names its own, such as
// `page@1`.
constexpr std::string_view k_release = "dorvan-builder@6.1.4";

// The lookup owns the map, and the pointers it returns point into the strings held there, so they
// last no longer than that copy of the lookup. A name that is not in the map gives null, as getenv
// does for an unset variable.
auto env_of(std::map<std::string, std::string> vars) -> env_lookup {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// The key `public0key` and the project `42` come back in the checks: the first in the auth header,
// the second in the path `/api/42/envelope/`. Passing `https` changes the scheme alone; the port
// is still that of the plain loopback server.
auto dsn_for(const test_server& s, std::string_view scheme = "http") -> std::string {
  return std::string(scheme) + "://public0key@127.0.0.1:" + std::to_string(s.port()) + "/42";
}

// Uses the platform's own HTTP client, so requests cross a socket; tests that want a fake replace
// `http` afterwards. The environment lookup is left at its default here, and tests that depend on
// it set `env` before they call init().
auto options_for(std::string_view built_in_dsn) -> client_options {
  client_options o;
  o.release = k_release;
  o.dsn = built_in_dsn;
  o.http = platform::make_http_client();
  return o;
}

// Gives the client a map for its environment, so the result does not depend on the variables of
// the machine that runs the tests. The guard is moved out of the result of init(), and the
// caller's variable then decides how long the client lives.
auto make(std::map<std::string, std::string> env, std::filesystem::path outbox = {}, std::string_view built_in = {})
    -> guard {
  auto o = options_for(built_in);
  o.env = env_of(std::move(env));
  o.outbox_folder = std::move(outbox);
  auto g = init(std::move(o));
  EXPECT_TRUE(g) << g.error();
  return std::move(*g);
}

// The event item of a request body, parsed.
auto event_of(const recorded_request& r) -> nlohmann::json {
  // A body that does not parse, or that has no event item, gives a JSON null.
  auto e = parse_envelope(r.body);
  if (!e || e->event_item() == nullptr) return nullptr;
  return nlohmann::json::parse(e->event_item()->payload);
}

// The items of a forwarded envelope arrive byte for byte; its header keeps
// what the page wrote but for `sent_at`, which says when it was sent.
void expect_same_items(const std::string& sent, const std::string& given) {
  // The cut starts at the newline that ends the header, so everything after the header is compared
  // as text, spacing inside the items included.
  const auto cut = [](const std::string& text) { return text.substr(text.find('\n')); };
  EXPECT_EQ(cut(sent), cut(given));
  const auto header = nlohmann::json::parse(sent.substr(0, sent.find('\n')));
  ASSERT_TRUE(header["sent_at"].is_string());
  // This is the time the page wrote in one of the sessions, so finding it here would mean the
  // header was passed on undated. Another session is given with `{}` as its header and still has
  // to arrive with the field, so the client adds it as well as replacing it.
  EXPECT_NE(header["sent_at"], "2026-01-01T00:00:00Z");
}

// A new fixture is made for each test, so requests and outbox entries do not carry over from one
// test to the next. Within a test they do: loops over rows compare with a count taken before, or
// empty the folder first.
class reporting : public ::testing::Test {
 protected:
  // Not made yet: the code under test makes it.
  void SetUp() override { m_dir = m_root.path / "reporting"; }
  // Opens the folder anew for each count, so the answer comes from what is stored there and not
  // from a client's own view of it.
  auto outbox_entries() -> std::size_t { return outbox(m_dir).entries().size(); }

  // Members outlive the local guards of a test, so a client that is still closing has its server
  // and its folder to work with.
  test_server m_service;
  test_support::temp_folder m_root{"reporting"};
  std::filesystem::path m_dir;
};

TEST_F(reporting, dsn_sources_decide_whether_the_client_reports) {
  // The same DSN without a key is judged differently by its source: built in, it makes init() fail
  // with an error; from SENTRY_DSN, further down, it only leaves the client disabled.
  auto bad = options_for("https://nokey.example/1");
  bad.env = env_of({});
  auto built_in_bad = init(std::move(bad));
  ASSERT_FALSE(built_in_bad);
  EXPECT_TRUE(built_in_bad.error().starts_with("invalid value for DSN: ")) << built_in_bad.error();

  EXPECT_FALSE(make({}).get()->enabled());
  EXPECT_FALSE(make({{"SENTRY_DSN", ""}}).get()->enabled());
  EXPECT_FALSE(make({{"SENTRY_DSN", "https://nokey.example/1"}}).get()->enabled()) << "silently disabled";
  // The built-in DSN wins over the environment's.
  auto g = make({{"SENTRY_DSN", "https://other@elsewhere.invalid/9"}}, {}, dsn_for(m_service));
  // The environment names another host, so a request arriving at m_service shows which of the two
  // DSNs was used.
  ASSERT_TRUE(g.get()->enabled());
  g.get()->capture_event({{"message", "x"}});
  ASSERT_TRUE(m_service.wait_for(1, 5s));

  // A DSN with nothing to send through is refused, not a client that fails
  // at its first report; without a DSN no HTTP client is needed.
  const auto dsn = dsn_for(m_service);
  auto no_client = options_for(dsn);
  no_client.http = nullptr;
  auto refused = init(no_client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no HTTP client to send reports with");
  // The first call was given a copy, so the options can be changed and used again. With the DSN
  // gone the same null HTTP client is accepted: it is the combination that init() refuses.
  no_client.dsn = {};
  no_client.env = env_of({});
  EXPECT_TRUE(init(std::move(no_client)));
}

TEST_F(reporting, an_event_arrives_with_release_environment_scope_and_the_auth_header) {
  struct row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* environment;
  };
  const row rows[] = {{"unset", {}, "production"}, {"set", {{"SENTRY_ENVIRONMENT", "Staging Two"}}, "Staging Two"}};
  // Both rows use the same server, so the second has to wait for two requests in all; back() is
  // then the request of the current row.
  std::size_t seen = 0;
  for (const auto& r : rows) {
    auto env = r.env;
    env["SENTRY_DSN"] = dsn_for(m_service);
    auto g = make(env);
    auto& c = *g.get();
    // Five more than the scope keeps: of crumbs 0 to 104 the oldest five go, which leaves 100
    // beginning with `crumb 5`.
    for (int i = 0; i < 105; ++i) c.add_breadcrumb({{"message", "crumb " + std::to_string(i)}});
    c.set_tag("event.process", "app");
    c.set_extra("extra.key", 7);
    // The last argument adjusts a copy of the scope made for this event. `event.process` was set
    // on the client, is missing from the tags sent, and is still there in scope_copy() at the end.
    // The tag `own` belongs to the event itself and goes along with it.
    const auto id =
        c.capture_event({{"message", "hello"}, {"tags", {{"own", "1"}}}}, {{"a.txt", "text/plain", "", "AB"}},
                        [](scope& s) { s.remove_tag("event.process"); });
    // A disabled client and an event that is too large give an empty id, so the length also shows
    // that the event was taken.
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(c.flush(5s)) << r.name;
    ASSERT_TRUE(m_service.wait_for(++seen, 5s)) << r.name;
    const auto req = m_service.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/42/envelope/");
    EXPECT_EQ(platform::find_header(req.headers, "Content-Type"), "application/x-sentry-envelope");
    EXPECT_EQ(platform::find_header(req.headers, "X-Sentry-Auth"),
              "Sentry sentry_version=7, sentry_client=dorvan.reporting/1.0.0, sentry_key=public0key");
    const auto envelope = parse_envelope(req.body);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->header["event_id"], id);
    // The event comes first and its attachment second. One id runs through the whole: returned to
    // the caller, in the envelope's header and in the event.
    ASSERT_EQ(envelope->items.size(), 2u);
    EXPECT_EQ(envelope->items[1].header["filename"], "a.txt");
    EXPECT_EQ(envelope->items[1].payload, "AB");
    const auto event = event_of(req);
    EXPECT_EQ(event["release"], k_release) << r.name;
    EXPECT_EQ(event["environment"], r.environment) << r.name;
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["event_id"], id);
    EXPECT_EQ(event["tags"], (nlohmann::json{{"own", "1"}})) << "the adjusted copy lost event.process";
    EXPECT_EQ(event["extra"]["extra.key"], 7);
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "crumb 5");
    // The breadcrumbs were added without a time, so the one found here was put in by the client.
    EXPECT_TRUE(crumbs.back().contains("timestamp"));
    EXPECT_TRUE(c.scope_copy().tags.contains("event.process")) << "the client's own scope keeps it";
  }
}

TEST_F(reporting, certificate_checks_stay_on_unless_ssl_verify_is_exactly_false) {
  // The fake client records verify_tls with each request, which shows the decision without a TLS
  // server to connect to.
  const std::pair<const char*, bool> rows[] = {{"false", false}, {"False", true}, {"0", true}};
  for (const auto& [value, verify] : rows) {
    auto http = std::make_shared<platform::fake_http_client>();
    http->push(200, "{}");
    auto o = options_for({});
    o.env = env_of({{"SENTRY_DSN", "https://k@reports.invalid/1"}, {"SSL_VERIFY", value}});
    o.http = http;
    auto g = init(std::move(o));
    ASSERT_TRUE(g);
    g->get()->capture_event({{"message", "x"}});
    ASSERT_TRUE(g->get()->flush(5s));
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].verify_tls, verify) << value;
  }
}

TEST_F(reporting, proxy_variables_route_each_scheme_through_its_proxy) {
  test_server upper;  // stands in for the proxy of an upper-case variable
  test_server lower;  // ... of a lower-case variable
  struct row {
    const char* name;
    const char* scheme;
    std::map<std::string, std::string> env;
    test_server* via;  // null: direct to the service
  };
  // HTTP_PROXY serves both schemes, https_proxy only https. Within a pair the upper-case name
  // wins, but for https the variable of that scheme goes before HTTP_PROXY even in lower case: in
  // the last row `upper` holds HTTP_PROXY and the request still goes to `lower`.
  const row rows[] = {
      {"none, http", "http", {}, nullptr},
      {"HTTP_PROXY, http", "http", {{"HTTP_PROXY", upper.url()}}, &upper},
      {"HTTP_PROXY, https", "https", {{"HTTP_PROXY", upper.url()}}, &upper},
      {"http_proxy, https", "https", {{"http_proxy", lower.url()}}, &lower},
      {"HTTP_PROXY before http_proxy", "http", {{"HTTP_PROXY", upper.url()}, {"http_proxy", lower.url()}}, &upper},
      {"only https_proxy, http goes direct", "http", {{"https_proxy", lower.url()}}, nullptr},
      {"only https_proxy, https through it", "https", {{"https_proxy", lower.url()}}, &lower},
      {"HTTPS_PROXY before https_proxy", "https", {{"HTTPS_PROXY", upper.url()}, {"https_proxy", lower.url()}}, &upper},
      {"https_proxy over HTTP_PROXY for https",
       "https",
       {{"HTTP_PROXY", upper.url()}, {"https_proxy", lower.url()}},
       &lower},
  };
  for (const auto& r : rows) {
    // Earlier rows leave their requests on the same three servers, so a row is judged by the
    // increase: one more at its target and none at the other two.
    const auto before = std::map<test_server*, std::size_t>{{&m_service, m_service.requests().size()},
                                                            {&upper, upper.requests().size()},
                                                            {&lower, lower.requests().size()}};
    auto env = r.env;
    env["SENTRY_DSN"] = dsn_for(m_service, r.scheme);
    {
      // The result of flush() is not checked here, because for the proxied https rows the test
      // looks only for the CONNECT request and not for a delivered event.
      auto g = make(env);
      g.get()->capture_event({{"message", r.name}});
      g.get()->flush(5s);
    }
    test_server* target = r.via != nullptr ? r.via : &m_service;
    for (auto* s : {&m_service, &upper, &lower})
      EXPECT_EQ(s->requests().size(), before.at(s) + (s == target ? 1 : 0)) << r.name;
    // The expectation above does not end the test when it fails. Without this check back() would
    // then read the request of an earlier row, or an empty list.
    if (target->requests().size() <= before.at(target)) continue;
    const auto req = target->requests().back();
    const auto where = "127.0.0.1:" + std::to_string(m_service.port());
    // The three forms of a request line: a direct request names the path alone, a tunnel for https
    // names only host and port, and a proxied http request names the full URL.
    if (r.via == nullptr) {
      EXPECT_EQ(req.target, "/api/42/envelope/") << r.name;
    } else if (std::string(r.scheme) == "https") {
      EXPECT_EQ(req.method, "CONNECT") << r.name;
      EXPECT_EQ(req.target, where) << r.name;
    } else {
      EXPECT_EQ(req.target, "http://" + where + "/api/42/envelope/") << r.name;
    }
  }
}

TEST_F(reporting, rate_limits_hold_back_their_category_only) {
  std::atomic<int> calls{0};
  m_service.set_handler([&](const recorded_request&) -> std::optional<canned_response> {
    // Only the first answer is a 429. It carries both headers, and the more exact one decides: the
    // limit names `error`, so the 60 seconds of Retry-After do not stop attachments or sessions.
    if (calls++ == 0)
      return canned_response{429, {{"X-Sentry-Rate-Limits", "60:error:project"}, {"Retry-After", "60"}}, ""};
    return canned_response{200, {}, "{}"};
  });
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
  auto& c = *g.get();
  c.capture_event({{"message", "first"}});
  // The 429 has to be dealt with before the next events are captured, or the limit would not
  // surely be in force for them.
  ASSERT_TRUE(c.flush(5s));
  // Four envelopes make three requests: `first` is answered with the 429, `second` has nothing but
  // its event and makes no request, `third` goes with its attachment alone, and the session goes
  // as it is.
  c.capture_event({{"message", "second"}});
  c.capture_event({{"message", "third"}}, {{"log.txt", "text/plain", "", "kept"}});
  const std::string session = "{}\n{\"type\":\"session\"}\n{\"sid\":\"abc\",\"status\":\"ok\"}\n";
  c.send_envelope(session);
  ASSERT_TRUE(c.flush(5s));
  const auto reqs = m_service.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The attachment of the held-back event goes without it, with a client
  // report counting the two events held back; the session unchanged.
  const auto third = parse_envelope(reqs[1].body);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->items.size(), 2u);
  EXPECT_EQ(third->items[0].type(), "attachment");
  EXPECT_EQ(third->items[1].type(), "client_report");
  EXPECT_EQ(nlohmann::json::parse(third->items[1].payload)["discarded_events"],
            (nlohmann::json::array({{{"reason", "ratelimit_backoff"}, {"category", "error"}, {"quantity", 2}}})));
  expect_same_items(reqs[2].body, session);
  EXPECT_EQ(outbox_entries(), 0u) << "what a rate limit holds back is not kept";
}

TEST_F(reporting, a_429_with_retry_after_holds_back_everything) {
  m_service.set_handler([](const recorded_request&) -> std::optional<canned_response> {
    // No category is named here, so the wait applies to the session as much as to the second
    // event, and the service sees one request in all.
    return canned_response{429, {{"Retry-After", "30"}}, ""};
  });
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  g.get()->capture_event({{"message", "first"}});
  ASSERT_TRUE(g.get()->flush(5s));
  g.get()->capture_event({{"message", "second"}});
  g.get()->send_envelope("{}\n{\"type\":\"session\"}\n{}\n");
  // flush() succeeds although both envelopes were held back: it waits until the work is done with,
  // not until something is delivered.
  ASSERT_TRUE(g.get()->flush(5s));
  EXPECT_EQ(m_service.requests().size(), 1u);
}

TEST_F(reporting, shutdown_waits_at_most_two_seconds_for_a_silent_service) {
  m_service.set_handler([](const recorded_request&) -> std::optional<canned_response> { return std::nullopt; });
  // Held by pointer, so that reset() runs the guard's destructor at a chosen moment and the clock
  // measures nothing else.
  auto g = std::make_unique<guard>(make({{"SENTRY_DSN", dsn_for(m_service)}}));
  g->get()->capture_event({{"message", "never answered"}});
  // Closing must find a request under way; before that it might have no answer to wait for.
  ASSERT_TRUE(m_service.wait_for(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  g.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that closing does give the running request its time, and the upper one
  // allows 700 ms beyond the two seconds for scheduling and for ending the request.
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 2700ms);
}

TEST_F(reporting, unsent_envelopes_wait_in_the_outbox_and_go_once_at_the_next_start) {
  struct row {
    const char* name;
    int status;  // 0: nothing listens
    bool kept;
  };
  // A refused connection and the 5xx answers keep the envelope for later. The refusals 400 and 413
  // drop it, and so does a 429, even without any header that says how long to wait.
  const row rows[] = {{"refused connection", 0, true},
                      {"503", 503, true},
                      {"500", 500, true},
                      {"400", 400, false},
                      {"413", 413, false},
                      {"429", 429, false}};
  for (const auto& r : rows) {
    // The rows share the folder, and an entry left by one would be counted in the next.
    std::filesystem::remove_all(m_dir);
    std::string dsn;
    if (r.status == 0) {
      // The server ends with this block while its port lives on in the DSN, so later connections
      // find nobody listening there.
      test_server gone;
      dsn = dsn_for(gone);
    } else {
      m_service.set_handler([status = r.status](const recorded_request&) -> std::optional<canned_response> {
        return canned_response{status, {}, ""};
      });
      dsn = dsn_for(m_service);
    }
    std::string id;
    {
      auto g = make({{"SENTRY_DSN", dsn}}, m_dir);
      // The zero byte and the newline inside the attachment show that its bytes survive being
      // written to the outbox and read back. The explicit length 3 is needed: built from the
      // literal alone, the string would end at the first zero byte and be empty.
      id = g.get()->capture_event({{"message", r.name}},
                                  {{"upload.dmp", "", "event.minidump", std::string("\0\n\1", 3)}});
      // True in every row, although none of these envelopes is delivered: storing or dropping one
      // finishes it too.
      ASSERT_TRUE(g.get()->flush(5s)) << r.name;
    }
    EXPECT_EQ(outbox_entries(), r.kept ? 1u : 0u) << r.name;
    if (!r.kept) continue;

    test_server up;
    const auto port = dsn.substr(dsn.rfind(':') + 1);
    {
      auto g = make({{"SENTRY_DSN", dsn_for(up)}}, m_dir);
      // Nothing is captured here. Making a client on the folder is enough to send what waits in
      // it.
      ASSERT_TRUE(up.wait_for(1, 5s)) << r.name;
      ASSERT_TRUE(g.get()->flush(5s));
    }
    // One request and an empty folder together show that the entry is removed once it is accepted,
    // and the id is still the one given out when the event was captured.
    ASSERT_EQ(up.requests().size(), 1u) << r.name;
    const auto sent = parse_envelope(up.requests()[0].body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header["event_id"], id);
    ASSERT_EQ(sent->items.size(), 2u);
    EXPECT_EQ(sent->items[1].payload, std::string("\0\n\1", 3));
    EXPECT_EQ(outbox_entries(), 0u) << r.name;
  }
}

TEST_F(reporting, two_clients_sharing_an_outbox_send_each_envelope_once) {
  // The application and its crash-reporter process start together on the
  // same outbox.
  {
    std::string dsn;
    {
      test_server gone;
      dsn = dsn_for(gone);
    }
    // This client has to be closed, with all twelve events stored, before the next two open the
    // folder; the block sees to that.
    auto g = make({{"SENTRY_DSN", dsn}}, m_dir);
    for (int i = 0; i < 12; ++i) g.get()->capture_event({{"message", "offline " + std::to_string(i)}});
    ASSERT_TRUE(g.get()->flush(10s));
  }
  ASSERT_EQ(outbox_entries(), 12u);
  {
    auto a = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    auto b = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    ASSERT_TRUE(a.get()->flush(10s));
    ASSERT_TRUE(b.get()->flush(10s));
  }
  // The number of requests alone would not settle it: one envelope sent twice and another lost
  // also makes twelve, but then only eleven different ids.
  std::set<std::string> ids;
  for (const auto& r : m_service.requests()) ids.insert(event_of(r)["event_id"].get<std::string>());
  EXPECT_EQ(m_service.requests().size(), 12u);
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(outbox_entries(), 0u);
}

TEST_F(reporting, queued_envelopes_go_to_the_outbox_when_the_client_closes) {
  m_service.set_handler([](const recorded_request&) -> std::optional<canned_response> { return std::nullopt; });
  {
    auto g = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    for (int i = 0; i < 3; ++i) g.get()->capture_event({{"message", "queued"}});
    // Once the first request has arrived, the sender is busy with it, so the other two events are
    // still queued when the block closes the client.
    ASSERT_TRUE(m_service.wait_for(1, 5s));
  }
  EXPECT_EQ(outbox_entries(), 2u) << "the first is stuck in its request; the other two are kept";
}

TEST_F(reporting, a_disabled_client_takes_everything_and_sends_nothing) {
  auto http = std::make_shared<platform::fake_http_client>();
  auto o = options_for({});
  // With no DSN in the options or in the environment, init() still succeeds and gives a client
  // that accepts the calls below.
  o.env = env_of({});
  o.http = http;
  o.outbox_folder = m_dir;
  auto g = init(std::move(o));
  ASSERT_TRUE(g);
  auto& c = *g->get();
  EXPECT_FALSE(c.enabled());
  c.add_breadcrumb({{"message", "x"}});
  EXPECT_EQ(c.capture_event({{"message", "x"}}), "");
  EXPECT_FALSE(c.send_envelope("{}\n"));
  c.capture_fatal("fatal");
  EXPECT_TRUE(c.flush(1s));
  // The guard closes the client once more at the end of the test, so a second close has to be
  // accepted.
  g->get()->close();
  EXPECT_TRUE(http->requests().empty());
  // The folder was named in the options, yet a disabled client does not even create it.
  EXPECT_FALSE(std::filesystem::exists(m_dir));
}

// Called from a thread that catches nothing, so the exception leaves the thread's function and the
// runtime calls std::terminate, which is the path under test.
[[noreturn]] void throw_uncaught() noexcept(false) {
  throw std::runtime_error("the context could not be built");
}

TEST_F(reporting, an_uncaught_exception_is_reported_before_the_program_ends) {
  // Forked, so that the child reports to this process's server.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto dsn = dsn_for(m_service);
  // The block runs in a child process, and the test passes if that process dies. The client has to
  // be made inside it, in the process that will end; the DSN was built before and names the
  // parent's server, so the report arrives where the parent can read it.
  EXPECT_DEATH(
      {
        auto g = make({{"SENTRY_DSN", dsn}});
        g.get()->add_breadcrumb({{"message", "before the fall"}});
        std::thread([] { throw_uncaught(); }).join();
      },
      "");
  // The child has ended by now, so its report must have been sent on the way down. The wait only
  // gives the server time to record it.
  ASSERT_TRUE(m_service.wait_for(1, 5s));
  const auto event = event_of(m_service.requests().back());
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], k_release);
  EXPECT_EQ(event["environment"], "production");
  // The type is expected as it is written in source code, not in the mangled form that
  // type_info::name() gives on common Unix compilers; the value is the text from what().
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "the context could not be built");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "before the fall");
}

TEST_F(reporting, a_fatal_message_is_sent_by_the_time_the_client_is_closed) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  g.get()->capture_fatal("unable to create thread with 8MiB stack");
  // There is no flush() before this and no wait after it: close() by itself has to see the event
  // through.
  g.get()->close();
  ASSERT_EQ(m_service.requests().size(), 1u);
  const auto event = event_of(m_service.requests()[0]);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"]["formatted"], "unable to create thread with 8MiB stack");
}

// -- the page bridge -------------------------------------------------------

struct bridge_call {
  // Holds one call from a page and its answer. The answer starts out empty, which lets a test see
  // that the plugin replied at all; a second call on the same object would write over the first
  // answer.
  shell::recording_app app;
  std::optional<shell::answer> answer;

  // Passes on the result of handle(), which says whether the plugin knows the command and not
  // whether the call went well: refused arguments give true as well, with the error in `answer`.
  auto run(shell::plugin& p, const std::string& command, nlohmann::json args) -> bool {
    // The responder keeps `this`, so the object must stay in place until the plugin has replied.
    shell::invoke call{.command = command,
                       .args = std::move(args),
                       .invoke_key = "k",
                       .origin = {"main", "main", "https://vantoro.app/"},
                       .reply = shell::responder([this](shell::answer a) { answer = std::move(a); })};
    return p.handle(app, call);
  }
};

TEST_F(reporting, a_page_event_goes_out_with_the_native_release_environment_and_scope) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}, {"SENTRY_ENVIRONMENT", "qa"}});
  g.get()->add_breadcrumb({{"message", "native crumb"}});
  g.get()->set_tag("native.tag", "yes");
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  // Different fields follow different rules on the way out. Release and environment are replaced
  // by the native ones, `dist` is removed, and the id, platform and server name stay as the page
  // wrote them. Of the two request headers User-Agent goes and Referer stays.
  const nlohmann::json page_event = {
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"platform", "javascript"},
      {"release", "page@1"},
      {"dist", "7"},
      {"environment", "page-env"},
      {"server_name", "page-host"},
      {"request", {{"url", "https://vantoro.app/"}, {"headers", {{"User-Agent", "Mozilla"}, {"Referer", "r"}}}}},
      {"breadcrumbs", {{{"message", "page crumb"}}}},
      {"exception", {{"values", {{{"type", "Error"}, {"value", "boom"}}}}}},
  };
  // The attachment gives its length as 3, which covers `A`, the newline and `B`; read up to the
  // line end it would be just `A`. The event gives no length and runs to the end of its line,
  // which works because dump() without an indent writes no line breaks.
  const std::string text =
      "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"dsn\":\"https://page@x/1\"}\n"
      "{\"type\":\"event\"}\n" +
      page_event.dump() + "\n{\"type\":\"attachment\",\"length\":3,\"filename\":\"log.txt\"}\nA\nB\n";
  bridge_call call;
  ASSERT_TRUE(call.run(*p, "envelope", {{"envelope", text}}));
  ASSERT_TRUE(call.answer);
  EXPECT_EQ(call.answer->text, "null");
  ASSERT_TRUE(g.get()->flush(5s));
  ASSERT_EQ(m_service.requests().size(), 1u);
  const auto sent = parse_envelope(m_service.requests()[0].body);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->items.size(), 2u);
  EXPECT_EQ(sent->items[1].payload, "A\nB");
  EXPECT_EQ(sent->items[1].header["filename"], "log.txt");
  const auto event = event_of(m_service.requests()[0]);
  EXPECT_EQ(event["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(event["platform"], "javascript");
  EXPECT_EQ(event["release"], k_release);
  EXPECT_EQ(event["environment"], "qa");
  EXPECT_FALSE(event.contains("dist"));
  EXPECT_EQ(event["server_name"], "page-host");
  EXPECT_EQ(event["request"]["headers"], (nlohmann::json{{"Referer", "r"}}));
  EXPECT_EQ(event["tags"]["native.tag"], "yes");
  // The page sent a bare array of breadcrumbs. They leave under `values`, merged behind the native
  // ones.
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 2u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "native crumb");
  EXPECT_EQ(event["breadcrumbs"]["values"][1]["message"], "page crumb");
}

TEST_F(reporting, page_envelopes_without_an_event_are_forwarded_byte_for_byte) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  // The two spaces before `status` would vanish if the item were parsed and written again, so they
  // show that its text is copied.
  const std::string session =
      "{\"sent_at\":\"2026-01-01T00:00:00Z\",\"dsn\":\"https://page@x/1\"}\n"
      "{\"type\":\"session\"}\n{\"sid\":\"s1\",\"init\":true,  \"status\":\"ok\"}\n";
  // The second form in which the command takes an envelope, an array of byte values. Going through
  // unsigned char keeps each number within 0 to 255, the range the command accepts.
  nlohmann::json bytes = nlohmann::json::array();
  for (const unsigned char ch : session) bytes.push_back(ch);
  bridge_call as_bytes;
  ASSERT_TRUE(as_bytes.run(*p, "envelope", {{"envelope", bytes}}));
  EXPECT_EQ(as_bytes.answer->text, "null");
  bridge_call garbage;  // unparsable: dropped, still null
  ASSERT_TRUE(garbage.run(*p, "envelope", {{"envelope", "not an envelope"}}));
  EXPECT_EQ(garbage.answer->text, "null");
  ASSERT_TRUE(g.get()->flush(5s));
  // Two calls and one request: the text that could not be parsed caused none.
  ASSERT_EQ(m_service.requests().size(), 1u);
  expect_same_items(m_service.requests()[0].body, session);
  const auto header =
      nlohmann::json::parse(m_service.requests()[0].body.substr(0, m_service.requests()[0].body.find('\n')));
  // The page's own DSN stays in the header, although the request went to the service of the
  // client's DSN.
  EXPECT_EQ(header["dsn"], "https://page@x/1");
}

TEST_F(reporting, hostile_page_envelopes_are_dropped_without_harm) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  // Deep enough to use up the stack of a parser, or of a destructor, that calls itself once for
  // each level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The length in the last case is the largest 64-bit value. Added to a position of 30, for
  // example, it gives 29, which would pass a check that compares only the sum with the end of the
  // text.
  const std::string cases[] = {
      // An event nested far deeper than the bridge lets arguments nest.
      "{}\n{\"type\":\"event\"}\n{\"a\":" + deep + "}\n",
      // An event that is not an object.
      "{}\n{\"type\":\"event\"}\n[1,2]\n",
      // A length that reaches past the end, to swallow what follows.
      "{}\n{\"type\":\"event\",\"length\":99999}\n{}\n",
      // A length that would wrap around when added to the position.
      "{}\n{\"type\":\"event\",\"length\":18446744073709551615}\n{}\n",
  };

  for (const auto& text : cases) {
    bridge_call call;
    ASSERT_TRUE(call.run(*p, "envelope", {{"envelope", text}}));
    // The page gets the same answer as for an envelope that was taken.
    EXPECT_EQ(call.answer->text, "null");
  }
  // Once the queue is empty, no requests means that the envelopes were dropped and are not merely
  // on their way.
  ASSERT_TRUE(g.get()->flush(5s));
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(reporting, bridge_arguments_of_the_wrong_kind_are_argument_errors) {
  auto http = std::make_shared<platform::fake_http_client>();
  auto o = options_for({});
  o.env = env_of({{"SENTRY_DSN", "https://k@reports.invalid/1"}});
  o.http = http;
  auto g = init(std::move(o));
  auto p = make_plugin({.reporting = g->get(), .inject_page_script = false, .debug = false});
  struct row {
    const char* command;
    std::variant<nlohmann::json, shell::bytes> args;
    const char* error;
  };
  // In a sequence both 256 and -1 lie just outside a byte, and the message then names the
  // sequence, not the element. The limits are 20 × 1024 × 1024 and 64 × 1024 bytes. A breadcrumb's
  // message that fills its limit exactly is refused, so what surrounds it counts too. In the last
  // row two strings of 40,000 bytes, each below the limit, exceed it together.
  const row rows[] = {
      {"envelope", nlohmann::json{{"envelope", 42}},
       "invalid args `envelope` for command `envelope`: invalid type: integer `42`, expected a string or a sequence "
       "of bytes"},
      {"envelope", nlohmann::json{{"envelope", {{"a", 1}}}},
       "invalid args `envelope` for command `envelope`: invalid type: map, expected a string or a sequence of bytes"},
      {"envelope", nlohmann::json{{"envelope", {123, 256}}},
       "invalid args `envelope` for command `envelope`: invalid type: sequence, expected a string or a sequence of "
       "bytes"},
      {"envelope", nlohmann::json{{"envelope", {123, -1}}},
       "invalid args `envelope` for command `envelope`: invalid type: sequence, expected a string or a sequence of "
       "bytes"},
      {"envelope", nlohmann::json{{"envelope", {"1"}}},
       "invalid args `envelope` for command `envelope`: invalid type: sequence, expected a string or a sequence of "
       "bytes"},
      {"envelope", nlohmann::json::object(),
       "invalid args `envelope` for command `envelope`: command envelope missing required key envelope"},
      {"envelope", shell::bytes{1, 2},
       "invalid args `envelope` for command `envelope`: command envelope expected a value for key envelope but the "
       "IPC call used a bytes payload"},
      {"breadcrumb", nlohmann::json{{"breadcrumb", "text"}},
       "invalid args `breadcrumb` for command `breadcrumb`: invalid type: string \"text\", expected struct "
       "Breadcrumb"},
      // Sizes a page could use to fill the host's memory.
      {"envelope", nlohmann::json{{"envelope", std::string(k_max_envelope_bytes + 1, 'e')}},
       "invalid args `envelope` for command `envelope`: envelope is larger than 20971520 bytes"},
      {"breadcrumb", nlohmann::json{{"breadcrumb", {{"message", std::string(k_max_breadcrumb_bytes, 'b')}}}},
       "invalid args `breadcrumb` for command `breadcrumb`: breadcrumb is larger than 65536 bytes"},
      {"breadcrumb",
       nlohmann::json{
           {"breadcrumb", {{"data", nlohmann::json::array({std::string(40'000, 'b'), std::string(40'000, 'b')})}}}},
       "invalid args `breadcrumb` for command `breadcrumb`: breadcrumb is larger than 65536 bytes"},
  };
  for (const auto& r : rows) {
    bridge_call call;
    // Built by hand because bridge_call::run() takes JSON only, while one row passes its arguments
    // as raw bytes.
    shell::invoke inv{.command = r.command,
                      .args = r.args,
                      .invoke_key = "k",
                      .origin = {},
                      .reply = shell::responder([&call](shell::answer a) { call.answer = std::move(a); })};
    ASSERT_TRUE(p->handle(call.app, inv));
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->kind, shell::answer::kind::error);
    EXPECT_EQ(call.answer->text, r.error);
  }
  bridge_call unknown;
  EXPECT_FALSE(unknown.run(*p, "event", {{"event", {}}})) << "left to the call path as unknown";
  // This client has a DSN and is enabled, so anything the checks let through would show up as a
  // request to the fake.
  g->get()->flush(2s);
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(reporting, without_a_dsn_the_bridge_answers_null_and_sends_nothing) {
  auto g = make({});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  bridge_call crumb;
  ASSERT_TRUE(crumb.run(*p, "breadcrumb", {{"breadcrumb", {{"message", "m"}}}}));
  EXPECT_EQ(crumb.answer->text, "null");
  bridge_call env;
  // The envelope is well formed and holds an event, so it is the missing DSN alone that keeps it
  // from being sent.
  ASSERT_TRUE(env.run(*p, "envelope", {{"envelope", "{}\n{\"type\":\"event\"}\n{}\n"}}));
  EXPECT_EQ(env.answer->text, "null");
  EXPECT_TRUE(p->init_scripts().empty());
  EXPECT_TRUE(m_service.requests().empty());
}

TEST_F(reporting, a_page_breadcrumb_goes_out_with_the_next_native_event) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  bridge_call crumb;
  ASSERT_TRUE(crumb.run(*p, "breadcrumb",
                        {{"breadcrumb", {{"type", "navigation"}, {"category", "ui.click"}, {"message", "clicked"}}}}));
  // The fatal event takes its breadcrumbs from the client's scope, so the page's breadcrumb must
  // already be there when its command has been answered.
  g.get()->capture_fatal("the end");
  ASSERT_TRUE(g.get()->flush(5s));
  ASSERT_EQ(m_service.requests().size(), 1u);
  const auto event = event_of(m_service.requests()[0]);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "ui.click");
}

TEST_F(reporting, page_envelopes_of_the_largest_size_allowed_are_taken) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  std::string text = "{}\n{\"type\":\"attachment\",\"filename\":\"a\"}\n";
  // The two header lines and the final newline count towards the limit, so the filler is what is
  // left after them. One byte more and the call would be answered with an error.
  text += std::string(k_max_envelope_bytes - text.size() - 1, 'a') + "\n";
  ASSERT_EQ(text.size(), k_max_envelope_bytes);
  bridge_call call;
  ASSERT_TRUE(call.run(*p, "envelope", {{"envelope", text}}));
  EXPECT_EQ(call.answer->text, "null");
  ASSERT_TRUE(g.get()->flush(10s));
  ASSERT_EQ(m_service.requests().size(), 1u);
}

// A page that sends faster than the service takes: what the queue cannot
// hold is dropped, and the service learns how much from a client report
// with the next envelope.
TEST_F(reporting, a_flood_beyond_the_queue_is_dropped_and_counted_in_a_client_report) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // Holds the sender in its first request while the queue fills. Once `open` is true it stays so,
  // and later requests pass the wait at once.
  m_service.set_handler([&](const recorded_request&) -> std::optional<canned_response> {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
    return canned_response{200, {}, "{}"};
  });
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  g.get()->capture_event({{"message", "in flight"}});
  // The sender has to be stuck before the flood begins, or it could empty the queue while the page
  // is still filling it.
  ASSERT_TRUE(m_service.wait_for(1, 5s));
  // More than the queue holds. The test does not depend on its exact size, only on some calls
  // being dropped and on the sum at the end.
  constexpr int k_calls = 300;
  for (int i = 0; i < k_calls; ++i) {
    bridge_call call;
    ASSERT_TRUE(
        call.run(*p, "envelope",
                 {{"envelope", "{}\n{\"type\":\"event\"}\n{\"message\":\"page " + std::to_string(i) + "\"}\n"}}));
    EXPECT_EQ(call.answer->text, "null");
  }
  {
    // Changed under the mutex, so that a handler which has just found the gate closed cannot miss
    // the notification before it goes to sleep.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(g.get()->flush(30s));

  std::uint64_t page_events = 0;
  std::uint64_t dropped = 0;
  int reports = 0;
  for (const auto& r : m_service.requests()) {
    const auto e = parse_envelope(r.body);
    ASSERT_TRUE(e) << e.error();
    for (const auto& item : e->items) {
      // `in flight` comes from the client itself and is not one of the 300 calls.
      if (item.type() == "event" && nlohmann::json::parse(item.payload)["message"] != "in flight") ++page_events;
      if (item.type() != "client_report") continue;
      ++reports;
      const auto report = nlohmann::json::parse(item.payload);
      EXPECT_TRUE(report["timestamp"].is_number());
      for (const auto& d : report["discarded_events"]) {
        EXPECT_EQ(d["reason"], "queue_overflow");
        EXPECT_EQ(d["category"], "error");
        dropped += d["quantity"].get<std::uint64_t>();
      }
    }
  }
  EXPECT_GT(dropped, 0u);
  // Each page event is either received or counted, never both: if 100 arrived, the report would
  // have to say 200.
  EXPECT_EQ(page_events + dropped, static_cast<std::uint64_t>(k_calls));
  EXPECT_EQ(reports, 1) << "the count goes once, with the next envelope";
}

// A redirect takes the envelope along; the key goes only to the service's
// own origin.
TEST_F(reporting, the_auth_header_does_not_follow_a_redirect_to_another_origin) {
  test_server elsewhere;
  struct row {
    const char* name;
    std::string location;
    test_server* lands_on;
    bool with_key;
  };
  // The second row differs from the first by its port only, and that already makes it another
  // origin.
  const row rows[] = {
      {"same origin", m_service.url() + "/moved/api/42/envelope/", &m_service, true},
      {"another port", elsewhere.url() + "/api/42/envelope/", &elsewhere, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before_here = m_service.requests().size();
    const auto before_there = elsewhere.requests().size();
    // On the same origin the redirected request returns to this handler, and the path tells it
    // apart, so it is answered instead of being redirected again. A 307 asks for the same method
    // and body, which is why the event can be read where it lands.
    m_service.set_handler([location = r.location](const recorded_request& req) -> std::optional<canned_response> {
      if (req.target.starts_with("/moved/")) return canned_response{200, {}, "{}"};
      return canned_response{307, {{"Location", location}}, ""};
    });
    auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
    g.get()->capture_event({{"message", r.name}});
    ASSERT_TRUE(g.get()->flush(10s));
    const auto here = m_service.requests();
    const auto there = elsewhere.requests();
    // Two requests in each row, the redirected one and the one that lands. In the first row both
    // are `here`; in the second there is one on each server.
    ASSERT_EQ(here.size() + there.size(), before_here + before_there + 2);
    const auto& landed = r.lands_on == &m_service ? here.back() : there.back();
    EXPECT_EQ(event_of(landed)["message"], r.name);
    EXPECT_EQ(platform::find_header(landed.headers, "X-Sentry-Auth").has_value(), r.with_key);
  }
}

// A report claimed by a process that ended before sending it goes once at
// the next start.
TEST_F(reporting, a_report_claimed_by_a_process_that_ended_goes_once_at_the_next_start) {
  // The id of a process that has already ended, written into the file name as the owner of the
  // claim.
  const pid_t dead = test_support::ended_process_id();
  std::filesystem::create_directories(m_dir);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char name[64];
  // The form of a stored entry's name: milliseconds padded to 16 digits, so that names sort by
  // age, then two more numbers. The prefix `.sending-` with the process id, put before it below,
  // marks the file as claimed.
  std::snprintf(name, sizeof name, "%016lld-00001-0001.envelope", static_cast<long long>(ms));
  std::ofstream(m_dir / (".sending-" + std::to_string(dead) + "-" + name))
      << "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n{\"type\":\"event\"}\n{\"message\":\"stranded\"}\n";
  {
    // Both clients find the same abandoned claim, and the single request shows that only one of
    // them took it over.
    auto a = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    auto b = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    ASSERT_TRUE(a.get()->flush(10s));
    ASSERT_TRUE(b.get()->flush(10s));
  }
  ASSERT_EQ(m_service.requests().size(), 1u);
  EXPECT_EQ(event_of(m_service.requests()[0])["message"], "stranded");
  // Looks at the folder itself, so a claim file left behind would be noticed as well.
  EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

// The client-report counts of a request body, by (reason, category).
auto discards_in(const recorded_request& r) -> std::map<std::pair<std::string, std::string>, std::uint64_t> {
  // Sums instead of overwriting, so several reports in one body, or repeated keys within a report,
  // add up. A body that does not parse gives an empty map, just as one without a report does.
  std::map<std::pair<std::string, std::string>, std::uint64_t> out;
  const auto e = parse_envelope(r.body);
  if (!e) return out;
  for (const auto& item : e->items) {
    if (item.type() != "client_report") continue;
    const auto report = nlohmann::json::parse(item.payload);
    for (const auto& d : report["discarded_events"])
      out[{d["reason"].get<std::string>(), d["category"].get<std::string>()}] += d["quantity"].get<std::uint64_t>();
  }
  return out;
}

// For tests in which the count may travel with any of several envelopes: it adds up all the
// requests the server has recorded.
auto all_discards(const test_server& s) -> std::map<std::pair<std::string, std::string>, std::uint64_t> {
  std::map<std::pair<std::string, std::string>, std::uint64_t> out;
  for (const auto& r : s.requests())
    for (const auto& [key, n] : discards_in(r)) out[key] += n;
  return out;
}

// Only a 2xx is delivery. A redirect that is not followed and the answers
// that a later start may see change (401, 403, 407) keep the report; 413
// and other refusals drop it, counted in the next client report.
TEST_F(reporting, answers_that_are_no_delivery_keep_the_report_and_refusals_are_counted) {
  test_server elsewhere;
  struct row {
    const char* name;
    int status;
    std::string location;
    delivery expected;
  };
  // A 302 or 303 is commonly followed with a GET, which would leave the envelope behind, so
  // neither counts as delivery, whether it points to another host or to the same one.
  const row rows[] = {
      {"302 to another host", 302, elsewhere.url() + "/api/42/envelope/", delivery::stored},
      {"303 on the same host", 303, m_service.url() + "/moved/", delivery::stored},
      {"307 from http to a scheme it cannot post to", 307, "ftp://127.0.0.1/x", delivery::stored},
      {"401", 401, "", delivery::stored},
      {"403", 403, "", delivery::stored},
      {"407", 407, "", delivery::stored},
      {"413", 413, "", delivery::dropped},
      {"400", 400, "", delivery::dropped},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(m_dir);
    m_service.set_handler([&r](const recorded_request& req) -> std::optional<canned_response> {
      // The last event of a row is always accepted, so the row's answer applies to the two before
      // it and the count of what was dropped has an envelope to travel with.
      if (req.body.find("\"after\"") != std::string::npos) return canned_response{200, {}, "{}"};
      platform::http_headers headers;
      if (!r.location.empty()) headers.emplace_back("Location", r.location);
      return canned_response{r.status, headers, ""};
    });
    const auto before = m_service.requests().size();
    auto g = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    // Set by the callback given with the first event. A promise takes one value, so a second call
    // for the same event would throw.
    std::promise<delivery> outcome;
    ::testing::internal::CaptureStderr();
    g.get()->capture_event({{"message", r.name}}, {{"a.bin", "", "", "A"}}, {},
                           [&outcome](delivery d) { outcome.set_value(d); });
    g.get()->capture_event({{"message", "second"}});
    ASSERT_TRUE(g.get()->flush(10s));
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.get_future().get(), r.expected);
    EXPECT_EQ(outbox_entries(), r.expected == delivery::stored ? 2u : 0u);
    if (r.expected == delivery::stored && r.status != 302 && r.status != 303 && r.status != 307) {
      EXPECT_EQ(said, "error reports are kept for later: the reporting service answered HTTP " +
                          std::to_string(r.status) + "\n")
          << "said once, for two reports";
    }
    // What was dropped is counted with the next envelope that goes.
    g.get()->capture_event({{"message", "after"}});
    ASSERT_TRUE(g.get()->flush(10s));
    const auto reqs = m_service.requests();
    // The two events and `after` make three. A redirect followed on this server would add to that,
    // and so would a running client that tried its stored envelopes again.
    ASSERT_EQ(reqs.size(), before + 3);
    const auto counted = discards_in(reqs.back());
    // Two events were refused, and only the first had an attachment, hence 2 and 1. What is stored
    // is not lost and so is not counted.
    if (r.expected == delivery::dropped) {
      EXPECT_EQ(counted, (std::map<std::pair<std::string, std::string>, std::uint64_t>{
                             {{"send_error", "error"}, 2}, {{"send_error", "attachment"}, 1}}));
    } else {
      EXPECT_TRUE(counted.empty());
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "a 302 is not followed";
}

// An outbox written by the previous version (entry names without a count of
// tries): the oldest entry always gets a 500, the nine behind it go at the
// first start; the bad one is given up at its fifth failure and counted.
TEST_F(reporting, an_entry_that_always_fails_holds_no_other_back_and_goes_after_five_tries) {
  std::filesystem::create_directories(m_dir);
  const auto captured = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captured.time_since_epoch()).count();
  const std::string captured_at = "2026-01-01T00:00:00.000Z";
  for (int i = 0; i < 10; ++i) {
    char name[64];
    // Adding `i` to the time gives ten rising names, so the bad entry is the oldest and stands
    // first in line.
    std::snprintf(name, sizeof name, "%016lld-00001-%04d.envelope", static_cast<long long>(ms + i), i);
    const std::string message = i == 0 ? "bad" : "good " + std::to_string(i);
    std::ofstream(m_dir / name) << "{\"sent_at\":\"" << captured_at << "\"}\n{\"type\":\"event\"}\n{\"message\":\""
                                << message << "\"}\n";
  }
  std::atomic<int> bad_tries{0};
  m_service.set_handler([&](const recorded_request& req) -> std::optional<canned_response> {
    if (req.body.find("\"bad\"") != std::string::npos) {
      ++bad_tries;
      return canned_response{500, {}, ""};
    }
    return canned_response{200, {}, "{}"};
  });
  // One start of the program: the client sends what the outbox holds and is closed when the lambda
  // returns. A failed ASSERT in here leaves the lambda, not the test.
  auto start = [&] {
    auto g = make({{"SENTRY_DSN", dsn_for(m_service)}}, m_dir);
    ASSERT_TRUE(g.get()->flush(20s));
  };
  start();
  // The bad entry is tried first and takes index 0, so the good ones are found at 1 to 9.
  auto reqs = m_service.requests();
  ASSERT_EQ(reqs.size(), 10u);
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(event_of(reqs[i])["message"], "good " + std::to_string(i)) << "in order";
    const auto header = nlohmann::json::parse(reqs[i].body.substr(0, reqs[i].body.find('\n')));
    // Times of the same layout in UTC sort as text in the order of time, so greater means later.
    EXPECT_GT(header["sent_at"].get<std::string>(), captured_at) << "dated when sent";
  }
  ASSERT_EQ(outbox(m_dir).entries().size(), 1u);
  // The count is read from the entry's name, which is how a failure is remembered from one start
  // to the next.
  EXPECT_EQ(outbox::attempts(outbox(m_dir).entries()[0]), 1u);
  // With the start above this makes five. From the second on, the bad entry is the only one left
  // to try.
  for (int i = 2; i <= 5; ++i) start();
  EXPECT_EQ(bad_tries, 5);
  EXPECT_EQ(outbox_entries(), 0u);
  reqs = m_service.requests();
  // Ten requests at the first start and one at each of the next four make 14; the fifteenth is the
  // client report that follows the fifth failure.
  ASSERT_EQ(reqs.size(), 15u);
  EXPECT_EQ(discards_in(reqs.back()),
            (std::map<std::pair<std::string, std::string>, std::uint64_t>{{{"send_error", "error"}, 1}}))
      << "the give-up is told at once";
  // A sixth start finds nothing to send, so the total stays the same.
  start();
  EXPECT_EQ(m_service.requests().size(), 15u);
}

// A service that cannot be reached is no fault of the entries: they keep
// their count of tries, and the replay stops after two of them.
TEST_F(reporting, an_unreachable_service_costs_the_outbox_no_tries) {
  std::filesystem::create_directories(m_dir);
  outbox box(m_dir);
  // Stored with three tries already used. If an unreachable service counted as a failure, the
  // three starts below could take an entry past the limit of five and remove it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(box.store("{}\n{\"type\":\"event\"}\n{}\n", 3));
  const auto before = box.entries();
  std::string dsn;
  {
    test_server gone;
    dsn = dsn_for(gone);
  }
  for (int i = 0; i < 3; ++i) {
    auto g = make({{"SENTRY_DSN", dsn}}, m_dir);
    ASSERT_TRUE(g.get()->flush(20s));
  }
  // The count is part of the name, so equal lists mean that no entry was lost and none was charged
  // a try.
  EXPECT_EQ(box.entries(), before);
  for (const auto& e : before) EXPECT_EQ(outbox::attempts(e), 3u) << e;
}

TEST(outbox_names, carry_the_count_of_tries_and_read_the_older_names) {
  struct row {
    const char* name;
    unsigned attempts;
    const char* with_two;
  };
  // An existing count is replaced, so `.a4` becomes `.a2`. In `.ax` no number follows the letter,
  // so it is taken as part of the name: it counts as zero tries, and the new count goes behind it.
  const row rows[] = {
      {"0001734480000000-00001-0001.envelope", 0, "0001734480000000-00001-0001.a2.envelope"},
      {"0001734480000000-00001-0001.a4.envelope", 4, "0001734480000000-00001-0001.a2.envelope"},
      {"0001734480000000-00001-0001.ax.envelope", 0, "0001734480000000-00001-0001.ax.a2.envelope"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outbox::attempts(r.name), r.attempts) << r.name;
    EXPECT_EQ(outbox::with_attempts(r.name, 2), r.with_two) << r.name;
  }
  // Zero tries are written as no count at all, which gives the older form of the name again.
  EXPECT_EQ(outbox::with_attempts("0001734480000000-00001-0001.a4.envelope", 0),
            "0001734480000000-00001-0001.envelope");
}

// A page sending 40 envelopes of 20 MiB to a service that takes the
// connection and never answers: the queue keeps at most its byte budget,
// counting the envelope whose request is still running, and what it turned
// away is counted once the service answers again.
TEST_F(reporting, the_queue_is_bounded_by_bytes_and_counts_what_it_turns_away) {
  // As large as the bridge takes, header lines and final newline included, so three of these are
  // 60 MiB and a fourth would make 80.
  std::string text = "{}\n{\"type\":\"attachment\",\"filename\":\"big.bin\"}\n";
  text += std::string(k_max_envelope_bytes - text.size() - 1, 'a') + "\n";
  constexpr int k_calls = 40;
  struct row {
    const char* name;
    bool big_in_flight;         // the stalled request carries one of them
    std::uint64_t big_arrived;  // in flight included
  };
  // Three arrive in both rows for different reasons. In the first the small event takes next to
  // nothing of the 64 MiB, which leaves room for three. In the second the running request holds 20
  // MiB, so only two more fit beside it.
  const row rows[] = {
      {"a small event in flight: 64 MiB hold three", false, 3},
      {"one in flight: it and two queued", true, 3},
  };
  for (const auto& r : rows) {
    // Each row has its own server, so all the requests and counts found on it belong to that row.
    test_server service;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    service.set_handler([&](const recorded_request&) -> std::optional<canned_response> {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return open; });
      return canned_response{200, {}, "{}"};
    });
    auto g = make({{"SENTRY_DSN", dsn_for(service)}});
    auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
    if (r.big_in_flight) {
      bridge_call call;
      ASSERT_TRUE(call.run(*p, "envelope", {{"envelope", text}}));
    } else {
      g.get()->capture_event({{"message", "in flight"}});
    }
    ASSERT_TRUE(service.wait_for(1, 5s)) << r.name;
    for (int i = 0; i < k_calls; ++i) {
      bridge_call call;
      ASSERT_TRUE(call.run(*p, "envelope", {{"envelope", text}}));
      EXPECT_EQ(call.answer->text, "null");
    }
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(g.get()->flush(60s)) << r.name;
    // Gives the count one more envelope to travel with, in case it has not gone yet;
    // all_discards() does not mind which request carried it.
    g.get()->capture_event({{"message", "after"}});
    ASSERT_TRUE(g.get()->flush(10s)) << r.name;
    std::uint64_t arrived = 0;
    for (const auto& req : service.requests()) arrived += req.body.find("big.bin") != std::string::npos ? 1 : 0;
    // In the first row 40 were sent, 3 arrive and 37 are counted; in the second the one in flight
    // makes it 41, with 38 counted.
    const std::uint64_t sent = k_calls + (r.big_in_flight ? 1 : 0);
    EXPECT_EQ(arrived, r.big_arrived) << r.name;
    EXPECT_EQ(all_discards(service), (std::map<std::pair<std::string, std::string>, std::uint64_t>{
                                         {{"queue_overflow", "attachment"}, sent - arrived}}))
        << r.name;
  }
}

// The service takes no event larger than 1 MiB: breadcrumbs go, oldest
// first, until it fits; a page event that is too large without them is an
// argument error, a native one is dropped and counted.
TEST_F(reporting, events_fit_the_services_limit_by_losing_their_oldest_breadcrumbs) {
  auto g = make({{"SENTRY_DSN", dsn_for(m_service)}});
  auto& c = *g.get();
  auto p = make_plugin({.reporting = g.get(), .inject_page_script = false, .debug = false});
  // Leaves 64 bytes for the JSON around the message, so that the breadcrumb stays within the 65536
  // bytes the command allows.
  const std::string fill(64 * 1024 - 64, 'c');
  auto check_newest = [&](const recorded_request& req, const std::string& prefix) {
    EXPECT_LE(event_of(req).dump().size(), k_max_event_bytes);
    auto e = parse_envelope(req.body);
    ASSERT_TRUE(e);
    EXPECT_LE(e->event_item()->payload.size(), k_max_event_bytes);
    // 1 MiB is sixteen times 64 KiB, so fewer than 17 can remain. The lower bound of 10 would
    // notice a cut that takes far more than it has to.
    const auto crumbs = event_of(req)["breadcrumbs"]["values"];
    ASSERT_GE(crumbs.size(), 10u);
    ASSERT_LT(crumbs.size(), 17u);
    // If 15 remain, for example, the first must be number 100 - 15 = 85 and the last 99.
    for (std::size_t i = 0; i < crumbs.size(); ++i)
      EXPECT_EQ(crumbs[i]["category"], prefix + std::to_string(100 - crumbs.size() + i)) << "the newest, in order";
  };

  // 100 native breadcrumbs of 64 KiB, as the page's `breadcrumb` command takes them.
  for (int i = 0; i < 100; ++i) {
    bridge_call crumb;
    ASSERT_TRUE(
        crumb.run(*p, "breadcrumb", {{"breadcrumb", {{"category", "n" + std::to_string(i)}, {"message", fill}}}}));
    ASSERT_EQ(crumb.answer->text, "null");
  }
  ASSERT_EQ(c.capture_event({{"message", "native"}}).size(), 32u);
  ASSERT_TRUE(c.flush(10s));
  ASSERT_EQ(m_service.requests().size(), 1u);
  check_newest(m_service.requests()[0], "n");
  // The scope's breadcrumbs would otherwise be merged into the page event, and the next check is
  // about the page's own.
  c.configure_scope([](scope& s) { s.breadcrumbs.clear(); });

  // A page event carrying its own 100 breadcrumbs of 64 KiB.
  nlohmann::json page_crumbs = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) page_crumbs.push_back({{"category", "p" + std::to_string(i)}, {"message", fill}});
  // About 6.5 million bytes, within the limit for an envelope but far above the one for an event.
  const nlohmann::json page_event = {{"message", "page"}, {"breadcrumbs", page_crumbs}, {"extra", {{"k", "v"}}}};
  bridge_call with_crumbs;
  ASSERT_TRUE(with_crumbs.run(*p, "envelope", {{"envelope", "{}\n{\"type\":\"event\"}\n" + page_event.dump() + "\n"}}));
  EXPECT_EQ(with_crumbs.answer->text, "null");
  ASSERT_TRUE(c.flush(10s));
  ASSERT_EQ(m_service.requests().size(), 2u);
  check_newest(m_service.requests()[1], "p");

  // Too large without breadcrumbs: the page hears why; a native event goes
  // uncounted by the service but counted by the client.
  const std::string big(k_max_event_bytes, 'x');
  // Each payload goes once without a length and once with its true one, since the end of the event
  // is found in a different way in each case.
  for (const auto& payload : {nlohmann::json{{"extra", {{"big", big}}}}.dump(),
                              nlohmann::json{{"breadcrumbs", page_crumbs}, {"extra", {{"big", big}}}}.dump()}) {
    for (const char* header : {"{\"type\":\"event\"}", "{\"type\":\"event\",\"length\":LEN}"}) {
      std::string h = header;
      if (const auto at = h.find("LEN"); at != std::string::npos) h.replace(at, 3, std::to_string(payload.size()));
      bridge_call too_big;
      ASSERT_TRUE(too_big.run(*p, "envelope", {{"envelope", "{}\n" + h + "\n" + payload + "\n"}}));
      EXPECT_EQ(too_big.answer->kind, shell::answer::kind::error);
      EXPECT_EQ(too_big.answer->text,
                "invalid args `envelope` for command `envelope`: the envelope's event is larger than 1048576 bytes "
                "without its breadcrumbs");
    }
  }
  // The native caller gets an empty id instead of an error text, and the loss is added to the
  // count that leaves with `after`.
  EXPECT_EQ(c.capture_event({{"extra", {{"big", big}}}}), "");
  c.capture_event({{"message", "after"}});
  ASSERT_TRUE(c.flush(10s));
  ASSERT_EQ(m_service.requests().size(), 3u);
  // The four page envelopes refused above are not in the count, as the page was told about them;
  // the 1 is the native event.
  EXPECT_EQ(discards_in(m_service.requests()[2]),
            (std::map<std::pair<std::string, std::string>, std::uint64_t>{{{"send_error", "error"}, 1}}));
}

}  // namespace
}  // namespace dorvan::services::reporting
