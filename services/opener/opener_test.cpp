/*
 * Tests the opener at two levels. The scope tests call `check_scope` directly with hand-built
 * grants and compare its decision and error text. The plugin tests send whole commands through a
 * fixture whose fake launcher records each request, so they can also show that a refused or
 * malformed call launched nothing. The path and reveal tests build real folders and symbolic
 * links, because resolution depends on what is on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/launcher_fake.h"
#include "services/opener/opener.h"
#include "services/opener/scope.h"
#include "services/test_call.h"
#include "shell/app_fake.h"
#include "tests/support/temp_folder.h"

namespace dorvan::services::opener {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using request = platform::fake_launcher::request;

// The application's grant for open_url: one entry without a scope, and the
// opener's global allow list.
auto app_grant() -> shell::call_grant {
  shell::call_grant grant;
  // An entry without a scope adds no list of its own, so every decision under this grant comes
  // from the global values. None of them has an "app" key, so calls that name a program are
  // refused.
  grant.entries.emplace_back();
  grant.global.allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}},
                        json{{"url", "https://*"}}};
  return grant;
}

// The braces the tests pass are the allow list, then the deny list. The global scope stays empty,
// so the entry alone decides.
auto grant_with_entry_scope(shell::scope_values scope) -> shell::call_grant {
  shell::call_grant grant;
  grant.entries.push_back({"opener:custom", std::move(scope)});
  return grant;
}

// Gives "" for an allowed call, so a wrongly allowed one fails the comparison with the expected
// message instead of reading an error that isn't there.
auto error_or_empty(const std::expected<std::string, std::string>& r) -> std::string {
  return r ? "" : r.error();
}

struct scope_case {
  const char* name;
  target_kind kind;
  std::string target;
  std::optional<std::string> with;
  std::string error;  // empty: allowed
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be dumped as bytes.
void PrintTo(const scope_case& c, std::ostream* os) {
  *os << c.name;
}

class app_scope : public ::testing::TestWithParam<scope_case> {};

TEST_P(app_scope, decides_as_the_application_grants) {
  const auto& c = GetParam();
  // Only the decision is checked here; the returned operand is compared in the plugin tests.
  const auto result = check_scope(app_grant(), c.kind, c.target, c.with);
  if (c.error.empty())
    EXPECT_TRUE(result) << result.error();
  else
    EXPECT_EQ(error_or_empty(result), c.error);
}

// The last argument makes the case name part of the test name, so names must be unique and hold
// only letters, digits and underscores. "not_a_url" is refused because nothing was parsed to match
// against, and the path case because a value without a "path" field is an entry of the other kind.
INSTANTIATE_TEST_SUITE_P(
    table, app_scope,
    ::testing::Values(
        scope_case{"https", target_kind::url, "https://vantoro.app/help?a=1#b", {}, ""},
        scope_case{"http", target_kind::url, "http://example.com", {}, ""},
        scope_case{"mailto", target_kind::url, "mailto:support@vantoro.app", {}, ""},
        scope_case{"tel", target_kind::url, "tel:+15550100", {}, ""},
        scope_case{"upper_case_scheme", target_kind::url, "HTTPS://EXAMPLE.COM/", {}, ""},
        scope_case{"file", target_kind::url, "file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd"},
        scope_case{"ftp", target_kind::url, "ftp://example.com/x", {}, "Not allowed to open url ftp://example.com/x"},
        scope_case{
            "javascript", target_kind::url, "javascript:alert(1)", {}, "Not allowed to open url javascript:alert(1)"},
        scope_case{
            "data", target_kind::url, "data:text/html,<b>x</b>", {}, "Not allowed to open url data:text/html,<b>x</b>"},
        scope_case{
            "custom_scheme", target_kind::url, "vantoro://callback", {}, "Not allowed to open url vantoro://callback"},
        scope_case{
            "not_a_url", target_kind::url, "https//missing-colon", {}, "Not allowed to open url https//missing-colon"},
        scope_case{"https_with_a_program", target_kind::url, "https://example.com", "firefox",
                   "Not allowed to open url https://example.com with firefox"},
        // The scope sees "inAppBrowser" as the program name it is.
        scope_case{"https_in_app_browser", target_kind::url, "https://example.com", "inAppBrowser",
                   "Not allowed to open url https://example.com with inAppBrowser"},
        scope_case{"a_path_under_url_entries",
                   target_kind::path,
                   "/home/player/file.txt",
                   {},
                   "Not allowed to open path /home/player/file.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(scope, deny_values_win_over_allow_values_from_any_list) {
  auto grant = app_grant();
  grant.entries.push_back(
      {"opener:deny-tracker", shell::scope_values{{}, {json{{"url", "https://*.tracker.example"}}}}});
  EXPECT_EQ(error_or_empty(check_scope(grant, target_kind::url, "https://ads.tracker.example/x", {})),
            "Not allowed to open url https://ads.tracker.example/x");
  EXPECT_TRUE(check_scope(grant, target_kind::url, "https://example.com/", {}));
  // A deny value that cannot be read refuses everything rather than nothing.
  grant.global.deny.push_back(json{{"url", 42}});
  // The same address passed above; the number 42 makes the value broken, which counts as a denial
  // in the deny list.
  EXPECT_FALSE(check_scope(grant, target_kind::url, "https://example.com/", {}));
}

TEST(scope, the_lists_come_from_the_grant_that_travelled_with_the_call) {
  // No entry and no global scope: nothing is allowed.
  EXPECT_FALSE(check_scope(shell::call_grant{}, target_kind::url, "https://example.com", {}));
  // A command scope of a kept entry counts like the global one.
  const auto grant = grant_with_entry_scope({{json{{"url", "ftp://files.example/*"}}}, {}});
  // The application's global list has no ftp value, so this can pass only through the entry's own
  // scope. The https address below fails for the opposite reason: no global list is there to allow
  // it.
  EXPECT_TRUE(check_scope(grant, target_kind::url, "ftp://files.example/a", {}));
  EXPECT_FALSE(check_scope(grant, target_kind::url, "https://example.com", {}));
}

TEST(scope, each_program_constraint_form) {
  struct row {
    json app;  // null: absent
    bool none, named, other;
  };
  // Columns: the constraint, then whether a call passes with no program, with "firefox" and with
  // "chromium". Only `true` admits all three; a name admits that name alone and not even a call
  // without a program.
  const std::vector<row> rows{
      {nullptr, true, false, false},
      {true, true, true, true},
      {false, false, false, false},
      {"firefox", false, true, false},
  };
  for (const auto& r : rows) {
    json value{{"url", "https://*"}};
    // A null row leaves the key out, so it tests an absent constraint.
    if (!r.app.is_null()) value["app"] = r.app;
    const auto grant = grant_with_entry_scope({{value}, {}});
    SCOPED_TRACE("app = " + r.app.dump());
    EXPECT_EQ(check_scope(grant, target_kind::url, "https://a.example", std::nullopt).has_value(), r.none);
    EXPECT_EQ(check_scope(grant, target_kind::url, "https://a.example", "firefox").has_value(), r.named);
    EXPECT_EQ(check_scope(grant, target_kind::url, "https://a.example", "chromium").has_value(), r.other);
    // The same constraint in a deny value refuses exactly the calls it covers.
    const auto deny = grant_with_entry_scope({{json{{"url", "https://*"}, {"app", true}}}, {value}});
    // The allow value here takes any program, so only the deny value can refuse. With "firefox" it
    // covers the call and refuses it; with `false` it covers no call, and the call stays allowed.
    EXPECT_EQ(check_scope(deny, target_kind::url, "https://a.example", "firefox").has_value(), !r.named);
  }
}

TEST(scope, path_entries_match_the_path_with_dot_steps_resolved) {
  const auto grant = grant_with_entry_scope({{json{{"path", "/home/player/saves/*"}}}, {}});
  EXPECT_TRUE(check_scope(grant, target_kind::path, "/home/player/saves/castle.json", {}));
  EXPECT_TRUE(check_scope(grant, target_kind::path, "/home/player/./saves/castle.json", {}));
  // The ".." step cancels "saves", giving "/home/player/.ssh/id_ed25519", which is outside the
  // glob. The error still quotes the target as it was given.
  EXPECT_EQ(error_or_empty(check_scope(grant, target_kind::path, "/home/player/saves/../.ssh/id_ed25519", {})),
            "Not allowed to open path /home/player/saves/../.ssh/id_ed25519");
  // Path entries say nothing about URLs.
  EXPECT_FALSE(check_scope(grant, target_kind::url, "file:///home/player/saves/castle.json", {}));
}

// The plugin with a recording launcher, driven like the call path drives it.
class opener_plugin_test : public ::testing::Test {
 protected:
  // Runs under the application's grant unless a test brings its own.
  auto call(std::string command, json args, shell::call_grant grant = app_grant()) -> shell::answer {
    return testing::call(*m_plugin, m_app, std::move(command), std::move(args), std::move(grant));
  }
  static auto error_of(const shell::answer& a) -> std::string { return testing::error_of(a); }

  // Members are destroyed in reverse order, so the launcher and the app, declared first, outlive
  // the plugin that refers to the launcher. Keep `m_plugin` last.
  platform::fake_launcher m_launcher;
  shell::recording_app m_app;
  std::unique_ptr<shell::plugin> m_plugin = make_plugin(m_launcher);
};

TEST_F(opener_plugin_test, opens_what_the_scope_allows_in_its_parsed_form_and_nothing_else) {
  // Parsing lowercases the scheme and host and encodes the space as %20; the launcher must receive
  // that form, not the text of the call.
  EXPECT_EQ(call("open_url", {{"url", "HTTPS://Example.COM/a b"}}).text, "null");
  EXPECT_EQ(error_of(call("open_url", {{"url", "file:///etc/passwd"}})), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(error_of(call("open_url", {{"url", "https://example.com"}, {"with", "sh"}})),
            "Not allowed to open url https://example.com with sh");
  // Three calls but one request: the two refused ones never reached the launcher.
  EXPECT_THAT(m_launcher.requests(), ElementsAre(request{"default", {"https://example.com/a%20b"}}));
}

TEST_F(opener_plugin_test, a_named_program_is_used_and_in_app_browser_means_none) {
  // With "app" set to true, both names pass the scope, which leaves the choice between `open_with`
  // and `open_default` as the thing under test.
  const auto any_program = grant_with_entry_scope({{json{{"url", "https://*"}, {"app", true}}}, {}});
  EXPECT_EQ(call("open_url", {{"url", "https://a.example/"}, {"with", "firefox"}}, any_program).text, "null");
  EXPECT_EQ(call("open_url", {{"url", "https://a.example/"}, {"with", "inAppBrowser"}}, any_program).text, "null");
  EXPECT_THAT(m_launcher.requests(), ElementsAre(request{"with", {"firefox", "https://a.example/"}},
                                                 request{"default", {"https://a.example/"}}));
  // Set after the requests are compared. The launcher's own message must come back unchanged as
  // the command's error.
  m_launcher.fail_with("Launcher firefox https://a.example/ failed with exit status: 1");
  EXPECT_EQ(error_of(call("open_url", {{"url", "https://a.example/"}, {"with", "firefox"}}, any_program)),
            "Launcher firefox https://a.example/ failed with exit status: 1");
}

TEST_F(opener_plugin_test, arguments_are_checked_before_anything_runs) {
  EXPECT_EQ(error_of(call("open_url", json::object())),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(error_of(call("open_url", {{"url", 7}})),
            "invalid args `url` for command `open_url`: invalid type: integer `7`, expected a string");
  // The application's grant has no path entry and would refuse this path anyway, so getting the
  // argument error shows that arguments are checked before the scope.
  EXPECT_EQ(error_of(call("open_path", {{"path", "/tmp"}, {"with", false}})),
            "invalid args `with` for command `open_path`: invalid type: boolean `false`, expected a string");
  EXPECT_EQ(
      error_of(call("reveal_item_in_dir", {{"paths", "/tmp"}})),
      "invalid args `paths` for command `reveal_item_in_dir`: invalid type: string \"/tmp\", expected a sequence");
  EXPECT_TRUE(m_launcher.requests().empty());
}

// The scope folder "games" beside a folder outside it, with links from one
// into the other: what open_path checks is the place a path leads to, and
// that is what it opens.
TEST_F(opener_plugin_test, a_path_is_checked_and_opened_where_it_resolves) {
  const test_support::temp_folder folder("open path");
  // The temporary folder may itself lie behind a link. Its canonical form makes the glob and the
  // expected operands agree with what `check_scope` resolves.
  const fs::path dir = fs::canonical(folder.path);
  // "sub" must really exist: otherwise "games/sub/.." would not resolve on disk, and the rows
  // using it would fall back to the lexical form.
  fs::create_directories(dir / "games/sub");
  fs::create_directory(dir / "private");
  std::ofstream(dir / "games/castle.json") << "{}";
  std::ofstream(dir / "private/key.txt") << "secret";
  fs::create_directory_symlink(dir / "private", dir / "games/out");
  fs::create_symlink(dir / "private/key.txt", dir / "games/key");
  // A relative link target is read from the link's own folder, so this leads to games/castle.json
  // and stays inside the scope, unlike the two links above.
  fs::create_symlink("castle.json", dir / "games/alias.json");
  const auto grant = grant_with_entry_scope({{json{{"path", (dir / "games/*").string()}}}, {}});

  const struct {
    const char* path;
    const char* opened;  // nullptr: refused
  } rows[] = {
      {"games/sub/../castle.json", "games/castle.json"},
      {"games/alias.json", "games/castle.json"},
      {"games/out/key.txt", nullptr},
      {"games/key", nullptr},
      {"games/sub/../../private/key.txt", nullptr},
      // Not there: matched and opened in its lexically normal form.
      {"games/sub/../new.json", "games/new.json"},
      {"games/sub/../../private/new.txt", nullptr},
  };
  std::vector<request> expected;
  for (const auto& row : rows) {
    // Joining with `/` keeps the ".." steps, so the plugin gets the path unresolved.
    const auto path = (dir / row.path).string();
    SCOPED_TRACE(path);
    const auto answer = call("open_path", {{"path", path}}, grant);
    if (row.opened == nullptr) {
      EXPECT_EQ(error_of(answer), "Not allowed to open path " + path);
    } else {
      EXPECT_EQ(answer.text, "null");
      expected.push_back(request{"default", {(dir / row.opened).string()}});
    }
  }
  // Holds one request per allowed row, in row order, so a refused row that still launched
  // something would show up as an extra request.
  EXPECT_EQ(m_launcher.requests(), expected);
}

TEST_F(opener_plugin_test, reveal_shows_every_canonical_path_in_one_request_or_nothing) {
  const test_support::temp_folder folder("reveal");
  const fs::path dir = fs::canonical(folder.path);
  std::ofstream(dir / "a.txt") << "a";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.txt", dir / "link");

  // "sub/.." leads back to the folder and "link" to a.txt, so the first operand is a.txt itself.
  // The order of the call is kept.
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", {(dir / "sub/../link").string(), (dir / "sub").string()}}}).text,
            "null");
  // The first path resolves and the second doesn't; the list of requests below shows that a.txt
  // was not revealed alone.
  const auto missing = call("reveal_item_in_dir", {{"paths", {(dir / "a.txt").string(), (dir / "gone").string()}}});
  EXPECT_THAT(error_of(missing), HasSubstr("No such file or directory (os error 2)"));
  // An empty list is no error: it still makes one "show" request, with no paths.
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", json::array()}}).text, "null");
  EXPECT_THAT(m_launcher.requests(),
              ElementsAre(request{"show", {(dir / "a.txt").string(), (dir / "sub").string()}}, request{"show", {}}));
}

TEST_F(opener_plugin_test, the_link_click_script_comes_with_the_option) {
  // The fixture's plugin is made with default options, in which the script is on.
  ASSERT_EQ(m_plugin->init_scripts().size(), 1u);
  EXPECT_THAT(m_plugin->init_scripts()[0], HasSubstr("plugin:opener|open_url"));
  EXPECT_TRUE(make_plugin(m_launcher, {.open_clicked_links = false})->init_scripts().empty());
}

}  // namespace
}  // namespace dorvan::services::opener
