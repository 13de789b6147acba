#include "bridge/acl/authority.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bridge/acl/generated_tables.h"

namespace dorvan::acl {
namespace {

constexpr std::string_view k_asset_scheme = "vantoro-app";
constexpr std::string_view k_loader = "vantoro-app://localhost/index.html";
const std::string k_production = DORVAN_PRODUCTION_ORIGIN;
const std::string k_staging = DORVAN_STAGING_ORIGIN;

auto host_of(const std::string& origin) -> std::string {
  return origin.substr(origin.find("://") + 3);
}
auto upper(std::string s) -> std::string {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

auto generated_authority() -> const authority& {
  static const authority a = [] {
    auto created = authority::create(generated_tables());
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return a;
}

struct decision {
  std::string name;
  std::string key;
  std::string page_url;
  std::size_t granted = 0;  // entries kept; 0 = refused
  std::string window = "main";
  std::string webview = "main";
};

void PrintTo(const decision& d, std::ostream* os) {
  *os << d.name;
}

class acl_decision : public testing::TestWithParam<decision> {};

TEST_P(acl_decision, matches_table) {
  const decision& d = GetParam();
  const caller who = classify_caller(d.page_url, k_asset_scheme);
  const auto entries = generated_authority().resolve_access(d.key, d.window, d.webview, who);
  if (d.granted == 0) {
    EXPECT_FALSE(entries.has_value()) << d.key << " from " << d.page_url;
    return;
  }
  ASSERT_TRUE(entries.has_value()) << d.key << " from " << d.page_url;
  EXPECT_EQ(entries->size(), d.granted);
  for (const resolved_entry* e : *entries) {
    EXPECT_EQ(e->context.kind, who.local ? context_kind::local : context_kind::remote);
    if (!who.local) {
      EXPECT_TRUE(e->context.pattern == k_production || e->context.pattern == k_staging);
    }
  }
}

auto decisions() -> std::vector<decision> {
  const std::string prod_host = host_of(k_production);
  std::vector<decision> d = {
      // The migration hand-over: only the loader page writes.
      {"save_from_loader", "save_web_storage_migration", std::string(k_loader), 1},
      {"save_from_loader_root", "save_web_storage_migration", "vantoro-app://localhost/", 1},
      {"save_from_production", "save_web_storage_migration", k_production + "/", 0},
      {"save_from_staging", "save_web_storage_migration", k_staging + "/", 0},
      {"save_from_production_deep_page", "save_web_storage_migration", k_production + "/play?x=1#y", 0},
      {"load_from_loader", "load_web_storage_migration", std::string(k_loader), 2},
      {"load_from_production", "load_web_storage_migration", k_production + "/", 1},
      {"load_from_staging", "load_web_storage_migration", k_staging + "/", 1},
      {"clear_from_loader", "clear_web_storage_migration", std::string(k_loader), 2},
      {"clear_from_production", "clear_web_storage_migration", k_production, 1},
      {"clear_from_staging", "clear_web_storage_migration", k_staging + "/index.html", 1},

      // Any path, query or fragment of exactly the hosted origin.
      {"production_path_query_fragment", "get_mouse_delta", k_production + "/worlds/42/edit?mode=build&x=%20#cam", 1},
      {"production_bare_query", "get_mouse_delta", k_production + "?", 1},
      {"production_bare_fragment", "get_mouse_delta", k_production + "/#", 1},
      {"staging_deep_path", "lock_cursor", k_staging + "/a/b/c/", 1},
      {"production_host_upper_case", "get_mouse_delta", "https://" + upper(prod_host) + "/", 1},
      // Credentials are no part of an origin; the pattern leaves them open.
      {"credentials", "get_mouse_delta", "https://user:secret@" + prod_host + "/", 1},

      // Not the hosted origin.
      {"plain_http", "get_mouse_delta", "http://" + prod_host + "/", 0},
      {"other_port", "get_mouse_delta", "https://" + prod_host + ":8443/", 0},
      {"subdomain", "get_mouse_delta", "https://www." + prod_host + "/", 0},
      {"suffix_domain", "get_mouse_delta", "https://" + prod_host + ".example.com/", 0},
      {"secure_websocket_scheme", "get_mouse_delta", "wss://" + prod_host + "/", 0},
      {"file_page", "get_mouse_delta", "file:///index.html", 0},
      {"about_blank", "get_mouse_delta", "about:blank", 0},
      {"data_page", "get_mouse_delta", "data:text/html,<p>x</p>", 0},
      {"unparsable_page_url", "get_mouse_delta", "not a url", 0},
      {"empty_page_url", "get_mouse_delta", "", 0},
      {"asset_scheme_other_host", "get_mouse_delta", "vantoro-app://evil/index.html", 0},
      // Another port of the local host is another origin: nothing local there.
      {"asset_scheme_with_port", "get_mouse_delta", "vantoro-app://localhost:1/", 0},
      {"asset_scheme_with_port_save", "save_web_storage_migration", "vantoro-app://localhost:8080/", 0},

      // Window and webview labels: only the window label `main` is named.
      {"other_window_local", "get_mouse_delta", std::string(k_loader), 0, "settings"},
      {"other_window_production", "get_mouse_delta", k_production + "/", 0, "settings"},
      {"other_window_save", "save_web_storage_migration", std::string(k_loader), 0, "main2"},
      {"window_label_case", "get_mouse_delta", k_production + "/", 0, "Main"},
      {"other_webview_in_main", "get_mouse_delta", k_production + "/", 1, "main", "other"},

      // Service commands.
      {"window_inner_size_local", "plugin:window|inner_size", std::string(k_loader), 2},
      {"window_inner_size_production", "plugin:window|inner_size", k_production + "/", 1},
      {"window_inner_size_staging", "plugin:window|inner_size", k_staging + "/", 1},
      {"opener_open_url_production", "plugin:opener|open_url", k_production + "/", 1},
      {"updater_check_staging", "plugin:updater|check", k_staging + "/", 1},
  };
  // The default port written out is the same origin (deployments whose
  // origin names a port of its own have no such spelling).
  if (prod_host.find(':') == std::string::npos)
    d.push_back({"production_explicit_default_port", "get_mouse_delta", "https://" + prod_host + ":443/", 1});

  // Never granted, from any page.
  for (const char* key : {"plugin:window|set_title", "plugin:log|log", "plugin:sentry|event", "plugin:opener|open_path",
                          "plugin:window|close", "plugin:webview|create_webview", "plugin:deep-link|register",
                          "save_web_storage_migratoin", "Lock_Cursor", "LOCK_CURSOR", "lock_cursor ", "plugin:window|",
                          "plugin:|inner_size", "plugin:core:window|inner_size", "inner_size", ""}) {
    for (const auto& [where, page] :
         {std::pair{"loader", std::string(k_loader)}, std::pair{"production", k_production + "/"},
          std::pair{"staging", k_staging + "/"}}) {
      d.push_back({std::string("refused_") + where + "_" + key, key, page, 0});
    }
  }
  return d;
}

auto test_name(const testing::TestParamInfo<decision>& info) -> std::string {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(generated_tables, acl_decision, testing::ValuesIn(decisions()), test_name);

// The shell's own failure page lives on the loader's origin; it must get no
// command the loader does not, under any query its address carries.
TEST(acl_generated, the_shells_failure_page_gets_nothing_the_loader_lacks) {
  const caller loader = classify_caller(k_loader, k_asset_scheme);
  std::size_t commands = 0;
  for (const char* page : {"vantoro-app://localhost/offline.html",
                           "vantoro-app://localhost/offline.html?reason=tls&wait=3&url=https%3A%2F%2Fevil.test%2F",
                           "vantoro-app://localhost/offline.html#https://vantoro.app/"}) {
    const caller failure_page = classify_caller(page, k_asset_scheme);
    for (const auto& command : generated_tables().allowed) {
      ++commands;
      const auto as_loader = generated_authority().resolve_access(command.key, "main", "main", loader);
      const auto as_page = generated_authority().resolve_access(command.key, "main", "main", failure_page);
      if (!as_loader) {
        EXPECT_FALSE(as_page.has_value()) << command.key << " from " << page;
      } else if (as_page) {
        EXPECT_LE(as_page->size(), as_loader->size()) << command.key << " from " << page;
      }
    }
  }
  EXPECT_GT(commands, 0u);
}

TEST(acl_message, names_the_command_key) {
  EXPECT_EQ(not_allowed_message("plugin:log|log"), "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(not_allowed_message("save_web_storage_migration"), "Command save_web_storage_migration not allowed by ACL");
}

// ---------------------------------------------------------------- small tables

using namespace std::string_view_literals;
constexpr std::string_view k_main[] = {"main"sv};
constexpr std::string_view k_tools[] = {"tool-*"sv};
constexpr std::string_view k_panel[] = {"panel"sv};

// `run` is granted to main everywhere, to tool-* windows, and to the `panel`
// webview in any window; the denied table takes it back for remote pages of
// example.org in `main`. `fetch` carries a command scope.
constexpr resolved_entry k_run_allowed[] = {
    {{context_kind::local, {}}, k_main, {}, std::nullopt},
    {{context_kind::remote, "https://example.org"sv}, k_main, {}, std::nullopt},
    {{context_kind::remote, "https://example.com/app/*"sv}, k_tools, k_panel, std::nullopt},
};
constexpr resolved_entry k_run_denied[] = {
    {{context_kind::remote, "https://example.org"sv}, k_main, {}, std::nullopt},
};
constexpr resolved_entry k_fetch_allowed[] = {
    {{context_kind::remote, "https://example.com"sv}, k_main, {}, "svc:allow-fetch"sv},
};
constexpr command_entries k_allowed[] = {{"run"sv, k_run_allowed}, {"fetch"sv, k_fetch_allowed}};
constexpr command_entries k_denied[] = {{"run"sv, k_run_denied}};
constexpr std::string_view k_fetch_allow[] = {R"({"path":"$HOME/*"})"sv};
constexpr std::string_view k_fetch_deny[] = {R"({"path":"$HOME/.ssh/*"})"sv, "42"sv};
constexpr scope_source k_command_scopes[] = {{"svc:allow-fetch"sv, k_fetch_allow, k_fetch_deny}};
constexpr resolved_tables k_small{
    .allowed = k_allowed, .denied = k_denied, .command_scopes = k_command_scopes, .global_scopes = {}, .manifests = {}};

TEST(acl_authority, denied_entries_win_and_globs_match_window_or_webview) {
  auto a = authority::create(k_small);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto check = [&](std::string_view page, std::string_view window, std::string_view webview) {
    auto r = a->resolve_access("run", window, webview, classify_caller(page, k_asset_scheme));
    return r ? r->size() : 0;
  };
  EXPECT_EQ(check(k_loader, "main", "main"), 1u);
  EXPECT_EQ(check("https://example.org/", "main", "main"), 0u);         // denied
  EXPECT_EQ(check("https://example.org/", "tool-1", "main"), 0u);       // not denied there, but not granted either
  EXPECT_EQ(check("https://example.com/app/x", "tool-1", "x"), 1u);     // window glob
  EXPECT_EQ(check("https://example.com/app/x", "other", "panel"), 1u);  // webview glob
  EXPECT_EQ(check("https://example.com/app/x", "other", "x"), 0u);
  EXPECT_EQ(check("https://example.com/elsewhere", "tool-1", "panel"), 0u);
}

TEST(acl_authority, command_scopes_parse_and_reach_the_handler) {
  auto a = authority::create(k_small);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto r = a->resolve_access("fetch", "main", "main", classify_caller("https://example.com/", k_asset_scheme));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].scope.has_value());
  const scope_lists* scope = a->command_scope(*(*r)[0].scope);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow, std::vector<nlohmann::json>{nlohmann::json({{"path", "$HOME/*"}})});
  EXPECT_EQ(scope->deny, (std::vector<nlohmann::json>{nlohmann::json({{"path", "$HOME/.ssh/*"}}), 42}));
  EXPECT_EQ(a->command_scope("svc:other"), nullptr);
}

TEST(acl_authority, more_entries_than_fit_inline_are_all_kept) {
  static constexpr resolved_entry k_many[] = {
      {{context_kind::local, {}}, k_main, {}, std::nullopt}, {{context_kind::local, {}}, k_main, {}, std::nullopt},
      {{context_kind::local, {}}, k_main, {}, std::nullopt}, {{context_kind::local, {}}, k_main, {}, std::nullopt},
      {{context_kind::local, {}}, k_main, {}, std::nullopt}, {{context_kind::local, {}}, k_main, {}, std::nullopt},
      {{context_kind::local, {}}, k_main, {}, std::nullopt}, {{context_kind::local, {}}, k_main, {}, std::nullopt},
      {{context_kind::local, {}}, k_main, {}, std::nullopt}, {{context_kind::local, {}}, k_main, {}, std::nullopt},
  };
  static constexpr command_entries k_table[] = {{"x"sv, k_many}};
  static constexpr resolved_tables k_tables{.allowed = k_table};
  auto a = authority::create(k_tables);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto r = a->resolve_access("x", "main", "main", classify_caller(k_loader, k_asset_scheme));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(&(*r)[i], &k_many[i]);
}

TEST(acl_authority, create_fails_on_malformed_tables) {
  static constexpr std::string_view k_bad_glob[] = {"tool-[z-a]"sv};
  static constexpr resolved_entry k_bad_pattern_entry[] = {
      {{context_kind::remote, "https://exa mple.org"sv}, k_main, {}, std::nullopt}};
  static constexpr resolved_entry k_bad_glob_entry[] = {{{context_kind::local, {}}, k_bad_glob, {}, std::nullopt}};
  static constexpr command_entries k_pattern_table[] = {{"a"sv, k_bad_pattern_entry}};
  static constexpr command_entries k_glob_table[] = {{"b"sv, k_bad_glob_entry}};
  static constexpr command_entries k_twice[] = {{"a"sv, k_run_allowed}, {"a"sv, k_run_allowed}};
  static constexpr std::string_view k_bad_json[] = {"{url:"sv};
  static constexpr scope_source k_bad_scope[] = {{"opener"sv, k_bad_json, {}}};

  struct bad {
    resolved_tables tables;
    std::string message_start;
  };
  const bad cases[] = {
      {{.allowed = k_pattern_table}, "invalid URL pattern `https://exa mple.org` for command `a`: "},
      {{.denied = k_glob_table}, "invalid window label glob `tool-[z-a]` for command `b`: "},
      {{.allowed = k_twice}, "command `a` is listed twice in the allowed table"},
      {{.global_scopes = k_bad_scope}, "invalid JSON value in scope `opener`: {url:"},
  };
  for (const bad& c : cases) {
    auto a = authority::create(c.tables);
    ASSERT_FALSE(a.has_value()) << c.message_start;
    EXPECT_TRUE(a.error().starts_with(c.message_start)) << a.error();
  }
}

// ---------------------------------------------------------------- callers

TEST(acl_caller, local_is_exactly_the_shell_origin) {
  struct row {
    std::string_view page;
    bool local;
  };
  const row rows[] = {
      {"vantoro-app://localhost/", true},
      {"vantoro-app://localhost/index.html?x#y", true},
      {"vantoro-app://localhost:8080/", false},  // another origin
      {"vantoro-app://localhost:1/index.html", false},
      {"vantoro-app://localhost:/index.html", true},  // an empty port is no port
      {"vantoro-app://evil/", false},
      {"vantoro-app://localhost.evil/", false},
      {"vantoro-ipc://localhost/", false},
      {"http://localhost:5173/app/", false},
      {"https://vantoro.app/", false},
      {"vantoro://localhost/", false},  // the deep-link scheme is not served by the shell
      {"about:blank", false},
      {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.page);
    const caller who = classify_caller(r.page, k_asset_scheme);
    EXPECT_EQ(who.local, r.local);
    EXPECT_EQ(who.page_url.has_value(), !r.page.empty());
  }
}

// A build that loads its pages from a development server counts the pages
// under that base URL as its own, and nothing beside them.
TEST(acl_caller, local_includes_the_configured_base_url_only) {
  struct row {
    std::string_view base;
    std::string_view page;
    bool local;
  };
  const row rows[] = {
      {"http://localhost:5173/", "http://localhost:5173/", true},
      {"http://localhost:5173/", "http://localhost:5173/index.html?x#y", true},
      {"http://localhost:5173/", "HTTP://LOCALHOST:5173/deep/page", true},  // the same URL once parsed
      {"http://localhost:5173/", "vantoro-app://localhost/", true},         // the shell's origin stays local
      {"http://localhost:5173/", "http://localhost:5174/", false},          // another port
      {"http://localhost:5173/", "http://localhost/", false},
      {"http://localhost:5173/", "https://localhost:5173/", false},  // another scheme
      {"http://localhost:5173/", "http://127.0.0.1:5173/", false},   // another host, the same machine
      {"http://localhost:5173/", "http://localhost.evil.test:5173/", false},
      {"http://localhost:5173/", "http://localhost:5173@evil.test/", false},
      {"http://localhost:5173/", "https://vantoro.app/", false},
      {"http://localhost:5173/app/", "http://localhost:5173/app/", true},
      {"http://localhost:5173/app/", "http://localhost:5173/app/editor/index.html", true},
      {"http://localhost:5173/app/", "http://localhost:5173/", false},  // outside the prefix
      {"http://localhost:5173/app/", "http://localhost:5173/app", false},
      {"http://localhost:5173/app/", "http://localhost:5173/application/", false},
      {"http://localhost:5173/app/", "http://localhost:5173/other/app/", false},
      {"http://localhost:5173/app", "http://localhost:5173/app", true},
      {"http://localhost:5173/app", "http://localhost:5173/app/x", true},
      {"http://localhost:5173/app", "http://localhost:5173/application", false},  // a lookalike prefix
      {"http://localhost:5173/app", "http://localhost:5173/app.html", false},
      {"http://localhost:5173/", "about:blank", false},
      {"http://localhost:5173/", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " / " + std::string(r.page));
    const auto base = url::url::parse(r.base);
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(classify_caller(r.page, k_asset_scheme, &*base).local, r.local);
  }
  // Without a base URL the development server's pages are remote.
  EXPECT_FALSE(classify_caller("http://localhost:5173/", k_asset_scheme).local);

  // With it, the loader served from there may save the hand-over, and a page
  // on the next port may not.
  const auto dev = url::url::parse("http://localhost:5173/");
  const auto save = [&](std::string_view page) {
    return generated_authority()
        .resolve_access("save_web_storage_migration", "main", "main", classify_caller(page, k_asset_scheme, &*dev))
        .has_value();
  };
  EXPECT_TRUE(save("http://localhost:5173/"));
  EXPECT_FALSE(save("http://localhost:5174/"));
}

}  // namespace
}  // namespace dorvan::acl
