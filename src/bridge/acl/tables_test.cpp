// The tables that the build resolved from permissions/: which command keys are
// granted, with which entries in which order, and the manifests behind them.
#include "bridge/acl/generated_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/acl/authority.h"

namespace dorvan::acl {
namespace {

// Splits at whitespace by stream extraction, so a run of blanks counts as one separator and an
// empty text gives no words.
auto words(std::string_view text) -> std::vector<std::string> {
  // The braces matter: with parentheses this line would declare a function named in.
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Every command key that a page may call, by service. Anything the tables
// grant beyond this list widens what a remote page can reach.
auto expected_keys() -> std::set<std::string> {
  // Adjacent literals are joined before they are split, so each line that continues ends in a
  // space. Without it "lock_cursor" and "save_web_storage_migration" would fuse into one key.
  const std::map<std::string, std::string> by_service = {
      {"",
       "clear_web_storage_migration get_mouse_delta load_web_storage_migration lock_cursor "
       "save_web_storage_migration unlock_cursor"},
      {"app",
       "bundle_type identifier name register_listener remove_listener supports_multiple_windows version "
       "shell_version"},
      {"event", "emit emit_to listen unlisten"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
       "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"resources", "close"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
      {"window",
       "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position "
       "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
       "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable "
       "is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
       "scene_identifier theme title"},
      {"deep-link", "get_current"},
      {"opener", "open_url reveal_item_in_dir"},
      {"process", "exit restart"},
      {"sentry", "breadcrumb envelope"},
      {"updater", "check download download_and_install install"},
      {"web-auth", "authenticate"},
  };
  std::set<std::string> keys;
  // The empty service stands for bare names: "" with "lock_cursor" gives "lock_cursor", while
  // "event" with "emit" gives "plugin:event|emit", the form that call_path::dispatch takes apart
  // again.
  for (const auto& [service, commands] : by_service)
    for (const auto& c : words(commands)) keys.insert(service.empty() ? c : "plugin:" + service + "|" + c);
  return keys;
}

TEST(acl_tables, allowed_keys_are_exactly_the_granted_commands_in_key_order) {
  const resolved_tables& t = generated_tables();
  std::vector<std::string> keys;
  for (const auto& c : t.allowed) keys.emplace_back(c.key);
  // The count is taken on the list, not on a set. The expected set also holds 110 keys, so this
  // and the set comparison below together rule out a key listed twice, which sorting alone would
  // let through.
  EXPECT_EQ(keys.size(), 110u);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected_keys());
  // With nothing denied, a command is refused because no entry grants it, not because a rule
  // forbids it.
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.command_scopes.empty());
}

TEST(acl_tables, entries_are_local_then_hosted_local_production_staging) {
  for (const command_entries& c : generated_tables().allowed) {
    SCOPED_TRACE(c.key);
    for (const resolved_entry& e : c.entries) {
      // Fatal, because the next line indexes the list.
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_EQ(e.windows[0], "main");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope.has_value());
    }
    // The one command kept from remote pages: its single entry is local, so the production and
    // staging origins get no grant for it.
    if (c.key == "save_web_storage_migration") {
      ASSERT_EQ(c.entries.size(), 1u);
      EXPECT_EQ(c.entries[0].context.kind, context_kind::local);
      continue;
    }
    // The order is part of the check, since the entries are compared by position. For the two
    // local ones only the kind is compared; the remote ones must also carry the origins configured
    // in the build.
    ASSERT_EQ(c.entries.size(), 4u);
    EXPECT_EQ(c.entries[0].context.kind, context_kind::local);
    EXPECT_EQ(c.entries[1].context.kind, context_kind::local);
    EXPECT_EQ(c.entries[2].context.kind, context_kind::remote);
    EXPECT_EQ(c.entries[2].context.pattern, DORVAN_PRODUCTION_ORIGIN);
    EXPECT_EQ(c.entries[3].context.kind, context_kind::remote);
    EXPECT_EQ(c.entries[3].context.pattern, DORVAN_STAGING_ORIGIN);
  }
}

TEST(acl_tables, opener_global_scope_holds_the_four_default_urls) {
  auto a = authority::create(generated_tables());
  ASSERT_TRUE(a.has_value()) << a.error();
  const scope_lists* opener = a->global_scope("opener");
  ASSERT_NE(opener, nullptr);
  // Each inner pair becomes a JSON object such as {"url": "mailto:*"}. Comparing vectors makes the
  // order of the four count as well.
  const std::vector<nlohmann::json> urls = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(opener->allow, urls);
  EXPECT_TRUE(opener->deny.empty());
  EXPECT_EQ(generated_tables().global_scopes.size(), 1u);
  // A service without a global scope yields null rather than empty lists; grant_of in the call
  // path tests for that and leaves the grant's global scope empty.
  EXPECT_EQ(a->global_scope("window"), nullptr);
}

TEST(acl_tables, manifests_hold_the_catalogue_and_default_sets) {
  struct row {
    std::size_t permissions;
    // Empty means that the manifest has no default set at all; 0 means that it has one without
    // members, as web-auth does.
    std::optional<std::size_t> default_size;
  };
  // An allow and a deny permission per command make the counts even: 156 for core:window is 78
  // commands. The opener's 7 is three such pairs plus its default URLs. A manifest alone grants
  // nothing: log is listed here, yet none of its commands is among the expected keys.
  const std::map<std::string_view, row> expected = {
      {"__app-acl__", {12, std::nullopt}},
      {"core", {0, 9}},
      {"core:app", {30, 8}},
      {"core:event", {8, 4}},
      {"core:image", {10, 5}},
      {"core:menu", {44, 22}},
      {"core:path", {16, 8}},
      {"core:resources", {2, 1}},
      {"core:tray", {24, 12}},
      {"core:webview", {36, 4}},
      {"core:window", {156, 28}},
      {"deep-link", {8, 1}},
      {"log", {2, 1}},
      {"opener", {7, 3}},
      {"process", {4, 2}},
      {"sentry", {6, 2}},
      {"updater", {8, 4}},
      {"web-auth", {2, 0}},
  };
  const auto manifests = generated_tables().manifests;
  // The loop looks up only names that the tables hold, so a manifest that went missing would show
  // here and not there.
  ASSERT_EQ(manifests.size(), expected.size());
  for (const manifest& m : manifests) {
    SCOPED_TRACE(m.service);
    auto it = expected.find(m.service);
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(m.permissions.size(), it->second.permissions);
    EXPECT_EQ(m.default_set.has_value(), it->second.default_size.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->members.size(), *it->second.default_size);
    }
    EXPECT_TRUE(m.sets.empty());

    // The catalogue rule: "allow-x-y" grants exactly command x_y, "deny-x-y"
    // denies it; the opener's default URLs are the one exception.
    for (const permission& p : m.permissions) {
      SCOPED_TRACE(p.identifier);
      EXPECT_FALSE(p.platforms.has_value());
      // This permission names no command, only four scope values, so it must leave the loop before
      // the prefix rule, which demands exactly one command.
      if (m.service == "opener" && p.identifier == "allow-default-urls") {
        EXPECT_TRUE(p.allowed_commands.empty());
        EXPECT_TRUE(p.denied_commands.empty());
        ASSERT_TRUE(p.scope_allow.has_value());
        EXPECT_EQ(p.scope_allow->size(), 4u);
        continue;
      }
      const bool allow = p.identifier.starts_with("allow-");
      // Checked before the cut below, which takes off 5 characters for whatever is not an allow.
      ASSERT_TRUE(allow || p.identifier.starts_with("deny-"));
      // For example "allow-get-current" loses 6 characters and becomes "get-current", then
      // "get_current" once the dashes are replaced.
      std::string command(p.identifier.substr(allow ? 6 : 5));
      std::ranges::replace(command, '-', '_');
      // Picks the list that the prefix speaks of and its opposite, so the same checks serve both
      // kinds: one command in the first, none in the second.
      const auto& named = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_EQ(named[0], command);
      EXPECT_TRUE(other.empty());
      EXPECT_FALSE(p.scope_allow.has_value() || p.scope_deny.has_value());
    }
  }
  // The core manifest has no permissions of its own; its default set only refers to the default
  // sets of the nine core services, written as the service name plus ":default".
  const auto core = std::ranges::find(manifests, std::string_view("core"), &manifest::service);
  ASSERT_NE(core, manifests.end());
  std::vector<std::string_view> members(core->default_set->members.begin(), core->default_set->members.end());
  // Compared as a list, so a change in the order of the members fails too.
  EXPECT_EQ(members,
            (std::vector<std::string_view>{"core:path:default", "core:event:default", "core:window:default",
                                           "core:webview:default", "core:app:default", "core:image:default",
                                           "core:resources:default", "core:menu:default", "core:tray:default"}));
}

}  // namespace
}  // namespace dorvan::acl
