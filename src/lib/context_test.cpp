/*
 * Checks the context built from the generated tables against literal values, the loader's output
 * folder and the origins passed in by the build. One context is created before the first test and
 * shared by all of them through const accessors. The asset tests follow the loader from its stored
 * form to its served form: the script hash is recomputed with openssl, and the policy header is
 * parsed and matched against the nonce found in the page body.
 */
#include "lib/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/entropy.h"
#include "shell/asset_protocol.h"

namespace dorvan {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

// Serves both as the asset key and as the path below k_dist, so it has to be updated whenever the
// loader build gives the script another name.
constexpr std::string_view k_script_key = "/assets/index-BUQYvphH.js";
const std::string k_dist = DORVAN_LOADER_DIST;

// A file that cannot be opened records a failure but still yields an empty string, so the calling
// test carries on to its comparison.
auto read_file(const std::string& path) -> std::string {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the output without trailing line breaks. For a pipeline the shell normally reports only
// the last command's status, so callers should check the output as well.
auto run_command(const std::string& command) -> std::string {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
auto count(std::string_view text, std::string_view what) -> std::size_t {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Maps each directive to its words, so "a b; c d e" gives a with [b] and c with [d, e]. Separators
// must be exactly "; " and one space, as a doubled space would add an empty word. A repeated
// directive replaces the earlier one.
auto parse_policy(std::string_view header) -> std::map<std::string, std::vector<std::string>> {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t pos = 0;
  // The last part ends at header.size(), which moves pos two past it and ends the loop. For "a b;
  // c d", of size 8, pos goes 0, 5, 10.
  while (pos <= header.size()) {
    auto end = header.find("; ", pos);
    if (end == std::string_view::npos) end = header.size();
    std::vector<std::string> words;
    const auto part = header.substr(pos, end - pos);
    for (std::size_t i = 0;;) {
      const auto j = part.find(' ', i);
      words.emplace_back(part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    // The inner loop adds a word before it can break, so front() exists even for an empty part.
    out[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    pos = end + 2;
  }
  return out;
}

class generated_context : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = create_context();
    ASSERT_TRUE(created.has_value()) << created.error();
    // The context has a reference member and so cannot be assigned; emplace constructs it in
    // place.
    s_context.emplace(std::move(*created));
  }
  // Destroys the context when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { s_context.reset(); }

  static auto context() -> const application_context& { return *s_context; }
  static auto config() -> const shell::app_config& { return s_context->config; }
  static auto block(std::string_view name) -> json {
    for (const auto& p : config().plugins) {
      if (p.name == name) return json::parse(p.json);
    }
    ADD_FAILURE() << "no plugin block " << name;
    return nullptr;
  }

  // Empty until SetUpTestSuite succeeds; the accessors dereference it without a check.
  static inline std::optional<application_context> s_context;
};

TEST_F(generated_context, identity_and_package_information) {
  EXPECT_EQ(config().product_name, "Vantoro");
  EXPECT_EQ(config().version, "6.1.4");
  EXPECT_EQ(config().identifier, "com.dazadozari.dorvanbuilder");

  const auto& package = context().package;
  EXPECT_EQ(package.name, "Vantoro");
  EXPECT_EQ(package.version.major, 6u);
  EXPECT_EQ(package.version.minor, 1u);
  EXPECT_EQ(package.version.patch, 4u);
  EXPECT_TRUE(package.version.pre.empty());
  // Printing the parsed version must give back the configured text, so parsing lost nothing.
  EXPECT_EQ(package.version.to_string(), config().version);
  EXPECT_EQ(package.authors, "Vantoro");
  EXPECT_EQ(package.description, "Interactive 3D brick-building game");
  EXPECT_EQ(package.package_name, "dorvan-builder");
}

TEST_F(generated_context, one_main_window) {
  ASSERT_EQ(config().windows.size(), 1u);
  const auto& w = config().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vantoro");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  // What a user sees of the remaining settings.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focus && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom);
  EXPECT_FALSE(w.center || w.zoom_hotkeys_enabled || w.incognito);
}

TEST_F(generated_context, security_build_and_bundle_settings) {
  EXPECT_EQ(config().csp,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_FALSE(config().freeze_prototype);
  EXPECT_TRUE(config().asset_csp_modification);

  EXPECT_EQ(config().dev_url, "http://localhost:5173/");
  // The configured URL is already in the form the parser writes out, trailing slash included.
  EXPECT_EQ(context().dev_url.href(), "http://localhost:5173/");
  EXPECT_EQ(context().dev_url.hostname(), "localhost");
  EXPECT_EQ(context().dev_url.port(), "5173");

  EXPECT_THAT(config().icons, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                          "icons/icon.icns", "icons/icon.ico"));
}

TEST_F(generated_context, hosted_origins_are_bare_https_origins) {
  EXPECT_EQ(config().production_origin, DORVAN_PRODUCTION_ORIGIN);
  EXPECT_EQ(config().staging_origin, DORVAN_STAGING_ORIGIN);
  // Catches a build that was given the same origin for both settings.
  EXPECT_NE(config().production_origin, config().staging_origin);
  for (const auto origin : {config().production_origin, config().staging_origin}) {
    const auto parsed = url::url::parse(origin);
    ASSERT_TRUE(parsed.has_value()) << origin;
    EXPECT_EQ(parsed->scheme(), "https");
    EXPECT_EQ(parsed->origin(), origin);  // no path, port or trailing slash
  }
}

TEST_F(generated_context, the_stored_loader_page_carries_the_style_token_and_loads_the_script) {
  std::vector<std::string_view> keys;
  for (const auto& a : context().assets.iter()) keys.push_back(a.key);
  // Matches the exact set in any order, so an additional embedded file fails as well as a missing
  // one.
  EXPECT_THAT(keys, UnorderedElementsAre("/index.html", k_script_key, "/offline.html", "/assets/offline.js"));

  const auto page = context().assets.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, read_file(k_dist + "/index.html"));
  // The stored page holds a fixed token where the nonce belongs; the real value appears only when
  // the page is served.
  EXPECT_EQ(count(*page, "<style nonce=\"" + std::string(shell::k_style_nonce_token) + "\">"), 1u);
  EXPECT_THAT(*page, HasSubstr("<script type=\"module\" crossorigin src=\"" + std::string(k_script_key) + "\">"));
  EXPECT_EQ(count(*page, "<script"), 1u);  // no inline script
  EXPECT_THAT(*page, Not(HasSubstr(shell::k_script_nonce_token)));
  // The style tag writes its attribute as nonce=, so it does not trip this check for a
  // policy-style source.
  EXPECT_THAT(*page, Not(HasSubstr("nonce-")));
}

TEST_F(generated_context, the_script_hash_is_the_sha256_of_the_served_script) {
  const std::string dist_script = k_dist + std::string(k_script_key);
  // The digest is taken as raw bytes because a policy hash is the base64 of those bytes, not of
  // their hex text; -w0 keeps it on one line.
  const std::string digest = run_command("openssl dgst -sha256 -binary '" + dist_script + "' | base64 -w0");
  // A SHA-256 digest has 32 bytes, and base64 turns each started group of 3 into 4 characters: 11
  // groups make 44. Empty output from a failed command stops the test here.
  ASSERT_EQ(digest.size(), 44u) << digest;
  const std::string expected = "'sha256-" + digest + "'";

  const auto hashes = context().assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].value, expected);
  EXPECT_EQ(hashes[0].kind, shell::csp_hash_kind::script);

  const auto served = shell::serve_asset(context().assets, config().csp, k_script_key, platform::system_entropy());
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->body, read_file(dist_script));  // byte for byte
  EXPECT_EQ(served->content_type, "text/javascript");
  // The policy accompanies the HTML page, not the script.
  EXPECT_FALSE(served->content_security_policy.has_value());
  // The build filled in the production origin.
  EXPECT_THAT(served->body, HasSubstr(json(std::string(DORVAN_PRODUCTION_ORIGIN)).dump()));
  EXPECT_THAT(served->body, Not(HasSubstr("__DORVAN_PRODUCTION_ORIGIN__")));
}

TEST_F(generated_context, the_served_loader_page_and_its_policy_agree) {
  // The root path must resolve to the index page, which the comparison at the end confirms.
  const auto served = shell::serve_asset(context().assets, config().csp, "/", platform::system_entropy());
  ASSERT_TRUE(served.has_value()) << served.error();
  ASSERT_TRUE(served->content_security_policy.has_value());
  EXPECT_EQ(served->content_type, "text/html");

  std::smatch match;
  // The pattern accepts digits only, so a token left unreplaced in the page would have to be
  // numeric to match.
  ASSERT_TRUE(std::regex_search(served->body, match, std::regex("<style nonce=\"([0-9]+)\">")));
  const std::string nonce = match[1];

  const auto policy = parse_policy(*served->content_security_policy);
  // Serving extends directives already configured and adds no new ones, so the count stays at
  // four.
  EXPECT_EQ(policy.size(), 4u);
  EXPECT_THAT(policy.at("default-src"), ElementsAre("'self'"));
  EXPECT_THAT(policy.at("connect-src"), ElementsAre("ipc:", "http://ipc.localhost"));
  EXPECT_THAT(policy.at("script-src"),
              ElementsAre("'self'", std::string(context().assets.csp_hashes("/index.html")[0].value)));
  // The nonce comes from the body, so this fails if header and page were given different values,
  // in which case a browser would not accept the nonce for that style block.
  EXPECT_THAT(policy.at("style-src"), ElementsAre("'self'", "'unsafe-inline'", "'nonce-" + nonce + "'"));

  // Puts the token back in place of the nonce; equality with the built file then shows that
  // serving changed nothing else in the page.
  std::string restored = served->body;
  restored.replace(restored.find(nonce), nonce.size(), shell::k_style_nonce_token);
  EXPECT_EQ(restored, read_file(k_dist + "/index.html"));
}

}  // namespace
}  // namespace dorvan
