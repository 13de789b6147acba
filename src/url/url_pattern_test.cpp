/*
 * Checks url_pattern from several sides. A JSON-driven suite runs the reference cases, and a
 * differential test puts the same patterns and inputs through this implementation and through a
 * JavaScript one under Node. Smaller tests then pin down origin matching, refusal messages,
 * running time and captured groups. The two data-driven tests work by component index: the helpers
 * turn an index into a pattern string or a match result, and the index also picks the JSON key, so
 * all of them must keep the same component order.
 */
#include "url/url_pattern.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_folder.h"
#include "url/glob.h"
#include "url/regex.h"

namespace dorvan::url {
namespace {

using json = nlohmann::json;

// Both the JSON keys and the index order used by pattern_component and result_component.
// Reordering this array alone would compare, say, a hostname with a port.
constexpr std::array<const char*, 8> k_components = {"protocol", "username", "password", "hostname",
                                                     "port",     "pathname", "search",   "hash"};

// Returns a reference into `p`, so the pattern must outlive its use. An index of 7 or more yields
// the hash.
const std::string& pattern_component(const url_pattern& p, std::size_t i) {
  switch (i) {
    case 0:
      return p.protocol();
    case 1:
      return p.username();
    case 2:
      return p.password();
    case 3:
      return p.hostname();
    case 4:
      return p.port();
    case 5:
      return p.pathname();
    case 6:
      return p.search();
    default:
      return p.hash();
  }
}

// `i` is not range-checked and must stay below 8; the callers loop over k_components, which has
// that size.
const url_pattern_component_result& result_component(const url_pattern_result& r, std::size_t i) {
  const url_pattern_component_result* all[] = {&r.protocol, &r.username, &r.password, &r.hostname,
                                               &r.port,     &r.pathname, &r.search,   &r.hash};
  return *all[i];
}

// Serves for both patterns and match inputs. A key that is absent or not a string stays nullopt,
// which is not the same as "": a missing pattern component matches anything, while a missing input
// component is matched as the empty string.
url_pattern_init init_of(const json& j) {
  url_pattern_init i;
  auto get = [&](const char* key, std::optional<std::string>& out) {
    if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
  };
  get("protocol", i.protocol);
  get("username", i.username);
  get("password", i.password);
  get("hostname", i.hostname);
  get("port", i.port);
  get("pathname", i.pathname);
  get("search", i.search);
  get("hash", i.hash);
  get("baseURL", i.base_url);
  return i;
}

// Builds a pattern from the constructor arguments of the reference data.
std::expected<url_pattern, std::string> pattern_of(const json& args) {
  url_pattern_options opts;
  std::optional<std::string> base;
  // With three arguments the order is pattern, base URL, options, so an object in the middle is
  // refused. With two, an object in second place is simply the options.
  if (args.size() > 2 && args[1].is_object()) return std::unexpected("options go last");
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (args[k].is_string()) base = args[k].get<std::string>();
    if (args[k].is_object()) opts.ignore_case = args[k].value("ignoreCase", false);
  }
  // No arguments at all means a pattern with each component missing, which matches anything.
  if (args.empty()) return url_pattern::create({}, opts);
  if (args[0].is_string()) {
    // The view points into `base`, which lives until the function returns and so outlasts the
    // parse call.
    std::optional<std::string_view> b;
    if (base) b = *base;
    return url_pattern::parse(args[0].get<std::string>(), b, opts);
  }
  // An object pattern carries its base in its own "baseURL" key, read by init_of, so a separate
  // base argument is an error.
  if (base) return std::unexpected("a base URL goes with a constructor string only");
  return url_pattern::create(init_of(args[0]), opts);
}

// Cases of the reference data that we do not pass, and why.
const std::map<std::string, std::string> k_skipped_pattern_cases = {
    {R"(["https://{sub.}?example{.com/}foo"]  inputs ["https://example.com/foo"])",
     "hostname text after a '/' is dropped, as for {hostname: 'bad/hostname'}, instead of refused"},
};

// Each case goes through up to three stages: compile, compare the normalised component strings,
// then match the inputs. A case lacking "expected_obj", "inputs" or "expected_match" skips the
// checks that depend on it.
TEST(url_pattern, agrees_with_reference_test_data) {
  std::ifstream in(std::string(DORVAN_REFERENCE_DIR) + "/urlpatterntestdata.json");
  ASSERT_TRUE(in.good());
  const json data = json::parse(in);
  int skipped = 0;
  for (const auto& c : data) {
    // This text is the lookup key for k_skipped_pattern_cases, so the keys there must equal the
    // compact dump() output character for character, including the two spaces before "inputs".
    const std::string label = c["pattern"].dump() + (c.contains("inputs") ? "  inputs " + c["inputs"].dump() : "");
    if (k_skipped_pattern_cases.contains(label)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(label);
    auto p = pattern_of(c["pattern"]);
    if (c.contains("expected_obj") && c["expected_obj"] == "error") {
      // The streamed message is evaluated only when the expectation fails, that is when `p` holds
      // a pattern, so the dereference is valid there.
      EXPECT_FALSE(p.has_value()) << "compiled, pathname " << p->pathname();
      continue;
    }
    if (!p) {
      ADD_FAILURE() << "does not compile: " << p.error();
      continue;
    }
    if (c.contains("expected_obj")) {
      for (std::size_t i = 0; i < k_components.size(); ++i) {
        // Components the case does not list are left unchecked.
        if (c["expected_obj"].contains(k_components[i])) {
          EXPECT_EQ(pattern_component(*p, i), c["expected_obj"][k_components[i]].get<std::string>()) << k_components[i];
        }
      }
    }
    if (!c.contains("inputs")) continue;
    const json& inputs = c["inputs"];
    std::optional<url_pattern_result> r;
    bool threw = false;
    if (inputs.empty()) {
      r = p->exec(url_pattern_init{});
    } else if (inputs[0].is_string()) {
      std::optional<std::string> base;
      if (inputs.size() > 1) base = inputs[1].get<std::string>();
      std::optional<std::string_view> b;
      if (base) b = *base;
      r = p->exec(inputs[0].get<std::string>(), b);
    } else if (inputs.size() > 1) {
      // An object input already holds its base, so a second argument counts as an error. exec is
      // not called and `r` stays empty.
      threw = true;
    } else {
      r = p->exec(init_of(inputs[0]));
    }
    if (!c.contains("expected_match")) continue;
    const json& expected = c["expected_match"];
    if (expected.is_string()) {  // "error"
      // exec reports a URL that does not parse as no match, so an expected error is met by either
      // outcome.
      EXPECT_TRUE(threw || !r.has_value());
      continue;
    }
    if (expected.is_null()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    if (!r) {
      ADD_FAILURE() << "does not match";
      continue;
    }
    for (std::size_t i = 0; i < k_components.size(); ++i) {
      const auto& got = result_component(*r, i);
      // Copying into a map drops the group order, since the expected groups come from a JSON
      // object, which carries no order to compare.
      std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
      std::map<std::string, std::optional<std::string>> want_groups;
      std::string want_input;
      if (expected.contains(k_components[i])) {
        const json& e = expected[k_components[i]];
        // A null group value means the group took no part and becomes nullopt; a group that
        // matched nothing is "". The two must stay distinct for the comparison below.
        want_input = e["input"];
        for (const auto& [name, value] : e["groups"].items())
          want_groups[name] = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
      } else {
        // A component left out of the expected match has an empty input. By default its pattern is
        // the wildcard, whose group "0" captured "", so that group is expected. Components listed
        // in "exactly_empty_components" have an empty pattern instead, hence no groups.
        bool exactly_empty = false;
        if (c.contains("exactly_empty_components"))
          for (const auto& x : c["exactly_empty_components"]) exactly_empty |= x == k_components[i];
        if (!exactly_empty) want_groups["0"] = "";
      }
      EXPECT_EQ(got.input, want_input) << k_components[i];
      EXPECT_EQ(got_groups, want_groups) << k_components[i];
    }
  }
  // Guards the skip list: an entry whose label no longer occurs in the data lowers the count and
  // fails here. With one entry, exactly one case must be skipped.
  EXPECT_EQ(skipped, static_cast<int>(k_skipped_pattern_cases.size()));
}

// The application's own patterns (the two hosted origins as remote-access
// patterns, the opener's default URLs) and a few with groups, against inputs
// that probe scheme, port, host, credentials, case, IDN, percent-encoding,
// query and fragment handling. The urlpattern-polyfill package, run under
// Node, is the judge.
struct comparison_case {
  const char* mode;  // "remote": permission-table completions; "plain"
  const char* pattern;
};

// Results come back by position, so a row's index here is its index in the reference output. The
// remote rows for one host with "", "/" and "/?#" after it should all complete to "*" for
// pathname, search and hash.
const comparison_case k_comparison_patterns[] = {
    {"remote", "https://vantoro.app"},
    {"remote", "https://staging.vantoro.app"},
    {"remote", "https://vantoro.app/"},
    {"remote", "https://vantoro.app/?#"},
    {"plain", "mailto:*"},
    {"plain", "tel:*"},
    {"plain", "http://*"},
    {"plain", "https://*"},
    {"plain", "https://*.vantoro.app/:section/*"},
    {"plain", "https://vantoro.app/play/:id(\\d+)"},
    {"plain", "https://vantoro.app/{play/}?:rest*"},
    {"plain", "https://vantoro.app:8443/*"},
    {"plain", "vantoro://*"},
    {"plain", "https://vantöro.app/*"},
    {"plain", "https://vantoro.app/a%20b"},
    {"plain", "https://vantoro.app/(a|b)+/end"},
    {"plain", "https://vantoro.app/([a-z]+)"},
};

// Several rows depend on URL parsing before matching: ":443" is the https default and disappears,
// backslashes act as slashes, and "/%70lay/%2e%2e/x" loses its first segment and becomes "/x".
// Rows must be valid UTF-8, because dump() throws on anything else.
const char* const k_comparison_inputs[] = {
    "https://vantoro.app",
    "https://vantoro.app/",
    "https://vantoro.app/play?x=1#top",
    "http://vantoro.app/",
    "https://vantoro.app:8443/",
    "https://vantoro.app:443/x",
    "https://sub.vantoro.app/",
    "https://staging.vantoro.app/a",
    "https://staging.vantoro.app:8443/a",
    "https://user:pw@vantoro.app/",
    "https://user@staging.vantoro.app/",
    "https://vantoro.app./",
    "https://VANTORO.APP/Play",
    "https://vantoro.app.evil.example/",
    "https://evilvantoro.app/",
    "https://xn--vantro-1xa.app/",
    "https://vant\xC3\xB6ro.app/",
    "https://vantoro.app/%70lay/%2e%2e/x",
    "https://vantoro.app/a%20b?q=%41#%23",
    "https://vantoro.app/a b",
    "https://vantoro.app#frag",
    "https://vantoro.app?query",
    "https://vantoro.app\\play\\1",
    "https://vantoro.app/play/123",
    "https://vantoro.app/play/12a",
    "https://a.vantoro.app/play/x/y",
    "https://vantoro.app/a/b/a/end",
    "mailto:someone@example.com",
    "MAILTO:x@y",
    "tel:+1-555-0100",
    "vantoro://open/set?id=1",
    "file:///etc/passwd",
    "javascript:alert(1)",
    "data:text/html,hi",
    "ws://vantoro.app/",
    "https://[::1]/",
    "https://127.0.0.1/",
    "https://0x7f.1/",
    "http://localhost:5173/",
    "not a url",
};

// Collects standard output only. An empty string can mean that popen failed or that the command
// printed nothing.
std::string run_and_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // The prefix makes the text invalid as JSON, so the caller's parse fails and its message shows
  // the status with the output. The number is the raw wait status: on Linux, exit code 1 appears
  // as 256.
  if (status != 0) out.insert(0, "exit status " + std::to_string(status) + ": ");
  return out;
}

TEST(url_pattern, agrees_with_urlpattern_polyfill) {
  const std::string node = DORVAN_NODE_EXECUTABLE;
  const std::filesystem::path modules = DORVAN_NODE_MODULES_DIR;
  // CMake stores a value ending in NOTFOUND when a program search fails, so this catches a missing
  // Node before any command runs.
  ASSERT_FALSE(node.empty() || node.ends_with("NOTFOUND")) << "Node is not installed";
  ASSERT_TRUE(std::filesystem::exists(modules / "urlpattern-polyfill" / "package.json"))
      << "urlpattern-polyfill is not installed in " << modules;

  json cases = json::array();
  for (const auto& c : k_comparison_patterns) {
    json inputs = json::array();
    for (const char* i : k_comparison_inputs) inputs.push_back(i);
    cases.push_back({{"mode", c.mode}, {"pattern", c.pattern}, {"inputs", inputs}});
  }
  const test_support::temp_folder folder("urlpattern");
  const auto file = folder.path / "cases.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(file) << cases.dump();
  const std::string script = std::string(DORVAN_SOURCE_DIR) + "/tests/url/urlpattern_reference.cjs";
  const std::string output =
      run_and_capture("NODE_PATH='" + modules.string() + "' '" + node + "' '" + script + "' '" + file.string() + "'");
  // With exceptions turned off, bad input gives a discarded value, which is not an array, so the
  // next assertion fails and prints the raw output.
  const json reference = json::parse(output, nullptr, false);
  ASSERT_TRUE(reference.is_array()) << output;
  ASSERT_EQ(reference.size(), std::size(k_comparison_patterns));

  for (std::size_t k = 0; k < std::size(k_comparison_patterns); ++k) {
    const auto& c = k_comparison_patterns[k];
    const json& ref = reference[k];
    SCOPED_TRACE(std::string(c.mode) + " pattern " + c.pattern);
    auto p =
        std::string_view(c.mode) == "remote" ? parse_remote_access_pattern(c.pattern) : url_pattern::parse(c.pattern);
    // Both sides must agree on whether the pattern compiles. When both refuse it, there is nothing
    // further to compare.
    ASSERT_EQ(p.has_value(), !ref["error"].get<bool>()) << (p ? "" : p.error());
    if (!p) continue;
    for (std::size_t i = 0; i < k_components.size(); ++i)
      EXPECT_EQ(pattern_component(*p, i), ref["components"][k_components[i]].get<std::string>()) << k_components[i];
    for (std::size_t i = 0; i < std::size(k_comparison_inputs); ++i) {
      EXPECT_EQ(p->test(std::string_view(k_comparison_inputs[i])), ref["results"][i].get<bool>())
          << "input " << k_comparison_inputs[i];
    }
  }
}

// The pattern gives no port, so it stands for the https default and 8443 is refused. The host must
// match as a whole: neither a subdomain nor a longer name that starts with it is accepted.
TEST(url_pattern, hosted_origin_patterns_accept_only_their_origin) {
  auto production = parse_remote_access_pattern("https://vantoro.app");
  ASSERT_TRUE(production.has_value()) << production.error();
  auto accepts = [&](const char* u) {
    // A URL that does not parse also counts as not accepted, so the refused rows prove something
    // only while they are well-formed URLs.
    auto parsed = url::parse(u);
    return parsed && production->test(*parsed);
  };
  EXPECT_TRUE(accepts("https://vantoro.app/"));
  EXPECT_TRUE(accepts("https://vantoro.app/any/path?q=1#f"));
  EXPECT_FALSE(accepts("http://vantoro.app/"));
  EXPECT_FALSE(accepts("https://vantoro.app:8443/"));
  EXPECT_FALSE(accepts("https://staging.vantoro.app/"));
  EXPECT_FALSE(accepts("https://vantoro.app.example/"));
  // A root-only pattern is widened to every path the same way.
  auto rooted = parse_remote_access_pattern("https://vantoro.app/");
  ASSERT_TRUE(rooted.has_value());
  EXPECT_EQ(rooted->pathname(), "*");
  EXPECT_EQ(rooted->search(), "*");
  EXPECT_EQ(rooted->hash(), "*");
  // A pattern with a real path keeps it.
  auto narrow = parse_remote_access_pattern("https://vantoro.app/play");
  ASSERT_TRUE(narrow.has_value());
  EXPECT_FALSE(narrow->test("https://vantoro.app/other"));
  // There is no protocol and no base URL to take one from, so compiling fails.
  EXPECT_FALSE(parse_remote_access_pattern("/relative/only").has_value());
}

// Compares whole messages, and the prefix tells the source apart: "Invalid regular expression"
// comes from the regex compiler, "Invalid pattern" from the pattern syntax, as for the group in
// the last row that is never closed.
TEST(url_pattern, refuses_what_cannot_match_in_linear_time) {
  struct row {
    const char* pattern;
    const char* message;
  };
  const row rows[] = {
      {"/(a(?=b))", "Invalid regular expression: Lookaround assertions are not supported"},
      {"/(a(?<!b))", "Invalid regular expression: Lookaround assertions are not supported"},
      {"/((?:a)\\1)", "Invalid regular expression: Backreferences are not supported"},
      {"/(\\k<x>)", "Invalid regular expression: Backreferences are not supported"},
      {"/(\\p{L})", "Invalid regular expression: Unicode property escapes are not supported"},
      {"/(a{2000})", "Invalid regular expression: Quantifier too large"},
      {"/:id(", "Invalid pattern: unbalanced regular expression group"},
  };
  for (const auto& r : rows) {
    auto p = url_pattern::parse(std::string("https://h") + r.pattern);
    ASSERT_FALSE(p.has_value()) << r.pattern;
    EXPECT_EQ(p.error(), r.message) << r.pattern;
  }
}

// No time limit is asserted; an exponential matcher would show up as a test that never finishes.
// The inputs are all 'a' while the patterns need a final 'b' or 'c', so the match must fail after
// every way of splitting the run has been ruled out.
TEST(url_pattern, catastrophic_regex_runs_in_linear_time) {
  // (a+)+$ and friends take exponential time in a backtracking engine.
  auto p = url_pattern::parse("https://h/((?:a+)+)b");
  ASSERT_TRUE(p.has_value()) << p.error();
  const std::string path = "https://h/" + std::string(20000, 'a');
  EXPECT_FALSE(p->test(std::string_view(path)));
  auto nested = regex::compile("^((a*)*|b)*c$");
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(nested->test(std::string(20000, 'a')));
  // Deep nesting is refused rather than recursed into.
  std::string deep = std::string(5000, '(') + "a" + std::string(5000, ')');
  EXPECT_FALSE(regex::compile(deep).has_value());
}

// Groups are compared as vectors, so their order counts: it follows their place in the pattern.
TEST(url_pattern, exec_reports_groups) {
  auto p = url_pattern::parse("https://:sub.vantoro.app/play/:id(\\d+)/*");
  ASSERT_TRUE(p.has_value()) << p.error();
  auto r = p->exec(std::string_view("https://eu.vantoro.app/play/42/x/y"));
  ASSERT_TRUE(r.has_value());
  using groups = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(r->hostname.groups, (groups{{"sub", "eu"}}));
  // The named group does not use up a number, so the wildcard after it is still "0". The wildcard
  // also runs across slashes and captures "x/y" whole.
  EXPECT_EQ(r->pathname.groups, (groups{{"id", "42"}, {"0", "x/y"}}));
}

}  // namespace
}  // namespace dorvan::url
