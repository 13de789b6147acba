// tools/resolve_permissions.py on small fixtures: what it resolves, and the
// build failures for references that no manifest holds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <nlohmann/json.hpp>
#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace test_support = dorvan::test_support;

struct run_result {
  // Stays -1 unless the tool ran and exited by itself.
  int status = -1;
  std::string output;  // stdout and stderr
};

// Writes the given files under a permissions folder in its own temporary folder, then runs the
// tool through the shell with both outputs beside that folder. Each test builds its own, so an
// output file found there comes from that test's run.
class fixture {
 public:
  explicit fixture(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
      // A name may hold subfolders, as in "nested/other.toml", and opening a stream does not
      // create them.
      fs::create_directories((m_dir / "permissions" / name).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before
      // run() starts the tool.
      std::ofstream(m_dir / "permissions" / name) << text;
    }
  }
  fixture(const fixture&) = delete;
  auto operator=(const fixture&) -> fixture& = delete;

  auto dir() const -> const fs::path& { return m_dir; }

  // Runs the tool with the production origin defined (not the staging one).
  auto run(const std::string& extra = {}) const -> run_result {
    // The paths are quoted for the shell, but extra is appended as it stands, so a caller has to
    // quote its own arguments. The redirection comes last and sends error messages into the same
    // pipe as normal output.
    const std::string command = std::string(DORVAN_PYTHON) + " " + DORVAN_ACL_TOOL + " --permissions " +
                                test_support::shell_word(m_dir / "permissions") +
                                " --define PROD=https://prod.example --output " +
                                test_support::shell_word(m_dir / "out.cpp") + " --json " +
                                test_support::shell_word(m_dir / "out.json") + " " + extra + " 2>&1";
    run_result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    // Reads to the end before pclose, since a tool still writing to a closed pipe could be killed
    // by the signal. The buffer has no terminator, hence the explicit length.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
    const int status = pclose(pipe);
    // A tool killed by a signal gives -1, which keeps it apart from the exit status 1 that the
    // error tests expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  // Has to be declared before m_dir, whose initializer reads its path; members are initialized in
  // declaration order.
  test_support::temp_folder m_folder{"acl"};
  fs::path m_dir = m_folder.path;
};

// Commands of this service resolve to bare keys such as "run", without the "plugin:" prefix. It
// declares no default, which the no_default_set row relies on.
constexpr const char* k_app = R"(
service = "__app-acl__"
[[permission]]
identifier = "allow-run"
commands.allow = ["run"]
)";

// No table here defines allow-a, allow-b or deny-a; the tests expect such references to resolve
// from the commands list alone. The default set reaches one permission directly, one through inner
// and one in another service. allow-everywhere names no command, so its scope is expected among
// the global ones. Error rows append further tables to this text, which works because the
// top-level keys come first.
constexpr const char* k_svc = R"(
service = "svc"
commands = ["a", "b", "c", "d"]
default = ["allow-a", "inner"]

[[set]]
identifier = "inner"
permissions = ["allow-b", "other:default"]

[[permission]]
identifier = "allow-scoped"
commands.allow = ["d"]
scope.allow = [{ path = "$HOME/*" }]

[[permission]]
identifier = "allow-everywhere"
scope.allow = [{ url = "https://*" }]
scope.deny = ["x"]

[[permission]]
identifier = "allow-mac-only"
commands.allow = ["c"]
platforms = ["macOS"]
)";

constexpr const char* k_other = R"(
service = "other"
commands = ["e"]
default = ["allow-e"]
)";

constexpr const char* k_urls = R"("${PROD}", "https://other.example/*")";

// The arguments are pasted between the brackets of TOML arrays, so they carry their own quotes and
// commas. The first capability is local only; the second is local and also applies to the remote
// URLs.
auto capabilities(const std::string& local_refs, const std::string& remote_refs, const std::string& urls = k_urls)
    -> std::string {
  return R"(
[[capability]]
identifier = "first"
windows = ["main"]
local = true
permissions = [)" +
         local_refs + R"(]

[[capability]]
identifier = "second"
windows = ["main", "tool-*"]
webviews = ["panel"]
local = true
remote.urls = [)" +
         urls + R"(]
permissions = [)" +
         remote_refs + R"(]

[[capability]]
identifier = "windows-only"
windows = ["main"]
local = true
platforms = ["windows"]
permissions = ["svc:allow-c"]
)";
}

TEST(acl_resolve_tool, resolves_sets_scopes_denials_and_platforms) {
  // The manifest in a subfolder is still referred to as "other:default": references go by the
  // service name, not by the file's path.
  fixture f({{"app.toml", k_app},
             {"svc.toml", k_svc},
             {"nested/other.toml", k_other},
             {"capabilities.toml",
              capabilities(R"("svc:default", "allow-run", "svc:allow-everywhere")",
                           R"("svc:allow-scoped", "svc:deny-a", "svc:allow-everywhere", "svc:allow-mac-only")")}});
  const run_result r = f.run();
  // Stops here on failure, since the JSON read next would not exist.
  ASSERT_EQ(r.status, 0) << r.output;
  nlohmann::json t;
  std::ifstream(f.dir() / "out.json") >> t;

  // svc:default -> allow-a, inner -> allow-b, other:default -> allow-e; the
  // macOS-only permission and the windows-only capability are left out.
  std::vector<std::string> keys;
  // The JSON object iterates in sorted key order, so the expected list is alphabetical whatever
  // order the tool wrote. "plugin:svc|c" is absent because both permissions that would allow it
  // are filtered out by platform.
  for (const auto& [key, _] : t["allowed"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:other|e", "plugin:svc|a", "plugin:svc|b", "plugin:svc|d", "run"}));

  const auto local = nlohmann::json{{"kind", "local"}};
  EXPECT_EQ(t["allowed"]["plugin:svc|a"],
            nlohmann::json::parse(R"([{"context":{"kind":"local"},"windows":["main"],"webviews":[],"scope":null}])"));
  const auto& scoped = t["allowed"]["plugin:svc|d"];
  // One grant in the second capability gives one entry for local use plus one for each of its two
  // remote URLs.
  ASSERT_EQ(scoped.size(), 3u);
  EXPECT_EQ(scoped[0]["context"], local);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(scoped[1]["context"], (nlohmann::json{{"kind", "remote"}, {"pattern", "https://prod.example"}}));
  EXPECT_EQ(scoped[2]["context"], (nlohmann::json{{"kind", "remote"}, {"pattern", "https://other.example/*"}}));
  EXPECT_EQ(scoped[2]["windows"], (nlohmann::json{"main", "tool-*"}));
  // Braces around a single string build a one-element array here, not a string.
  EXPECT_EQ(scoped[2]["webviews"], nlohmann::json{"panel"});
  EXPECT_EQ(scoped[0]["scope"], "svc:allow-scoped");
  EXPECT_EQ(t["command_scopes"]["svc:allow-scoped"]["allow"], nlohmann::json::parse(R"([{"path":"$HOME/*"}])"));

  EXPECT_EQ(t["denied"].size(), 1u);
  // The denial expands like a grant: one local and two remote entries. "plugin:svc|a" also stays
  // in the allowed table, as checked above, so the tool records both sides and doesn't subtract
  // one from the other.
  EXPECT_EQ(t["denied"]["plugin:svc|a"].size(), 3u);

  // Reached from both capabilities, added to the global scope once.
  EXPECT_EQ(t["global_scopes"], nlohmann::json::parse(R"({"svc":{"allow":[{"url":"https://*"}],"deny":["x"]}})"));

  EXPECT_TRUE(fs::exists(f.dir() / "out.cpp"));
}

struct bad_case {
  // Also becomes the test name's suffix, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string local_refs;
  std::string remote_refs;
  // Fragments that must all appear in the output, in any order.
  std::vector<std::string> message_parts;
  std::string svc_extra = {};  // appended to svc.toml
  std::string urls = k_urls;   // the second capability's remote URLs
};

// Names the row in test listings instead of its raw bytes.
void PrintTo(const bad_case& c, std::ostream* os) {
  *os << c.name;
}

class acl_resolve_tool_error : public testing::TestWithParam<bad_case> {};

TEST_P(acl_resolve_tool_error, fails_the_build_naming_the_reference) {
  const bad_case& c = GetParam();
  fixture f({{"app.toml", k_app},
             {"svc.toml", std::string(k_svc) + c.svc_extra},
             {"other.toml", k_other},
             {"capabilities.toml", capabilities(c.local_refs, c.remote_refs, c.urls)}});
  const run_result r = f.run();
  // An uncaught Python exception exits with 1 as well; the prefix check on the output tells a
  // reported error from a traceback.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(r.output.starts_with("resolve_permissions: error: ")) << r.output;
  for (const std::string& part : c.message_parts) EXPECT_NE(r.output.find(part), std::string::npos) << r.output;
  // A failed run must leave neither output behind, so the build can't pick up partial tables.
  EXPECT_FALSE(fs::exists(f.dir() / "out.cpp"));
  EXPECT_FALSE(fs::exists(f.dir() / "out.json"));
}

// Every row breaks one reference and keeps the others valid, so the message can only come from
// that one. Fields are filled by position, so a row that sets the URLs has to give svc_extra too.
// A reference without a service prefix, like "default", is looked up in the application's own
// manifest. In the loop row, "inner" resolves first and the error arises when "loop" is reached
// again. The last row fails because run() defines PROD but not STAGING.
INSTANTIATE_TEST_SUITE_P(
    fixtures, acl_resolve_tool_error,
    testing::Values(bad_case{"unknown_permission",
                             R"("svc:allow-a")",
                             R"("svc:allow-nope")",
                             {"capability `second` refers to `svc:allow-nope`, which no manifest holds"}},
                    bad_case{"unknown_service",
                             R"("nosuch:default")",
                             R"("svc:allow-a")",
                             {"capability `first` refers to `nosuch:default`, which no manifest holds"}},
                    bad_case{"unknown_app_permission",
                             R"("allow-walk")",
                             R"("allow-run")",
                             {"capability `first` refers to `allow-walk`, which no manifest holds"}},
                    bad_case{"no_default_set",
                             R"("allow-run", "default")",
                             R"("allow-run")",
                             {"capability `first` refers to `default`"}},
                    bad_case{"unknown_set_member",
                             R"("allow-run")",
                             R"("svc:broken")",
                             {"capability `second` refers to `other:allow-zz` (reached through `svc:broken`)"},
                             "[[set]]\nidentifier = \"broken\"\npermissions = [\"allow-a\", \"other:allow-zz\"]\n"},
                    bad_case{"set_contains_itself",
                             R"("svc:loop")",
                             R"("allow-run")",
                             {"capability `first`", "`svc:loop` contains itself"},
                             "[[set]]\nidentifier = \"loop\"\npermissions = [\"inner\", \"loop\"]\n"},
                    bad_case{"undefined_setting",
                             R"("allow-run")",
                             R"("allow-run")",
                             {"capability `second`", "`${STAGING}` uses the setting STAGING, which is not defined"},
                             "",
                             R"("${PROD}", "${STAGING}")"}),
    [](const testing::TestParamInfo<bad_case>& info) { return std::string(info.param.name); });

}  // namespace
