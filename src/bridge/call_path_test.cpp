#include "bridge/call_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/app_fake.h"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/acl/generated_tables.h"
#include "shell/core_plugins.h"

namespace dorvan::bridge {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string k_local_page = "vantoro-app://localhost/index.html";
const std::string k_remote_page = std::string(DORVAN_PRODUCTION_ORIGIN) + "/play";

using fake_app = shell::recording_app;

// What a command does with its call; returns whether it knew the command.
using behaviour = std::function<bool(shell::invoke&)>;

auto answers_null() -> behaviour {
  return [](shell::invoke& call) {
    call.reply.resolve(nullptr);
    return true;
  };
}

// A service with a command table the test fills in; records what reaches it.
class scripted_plugin final : public shell::plugin {
 public:
  explicit scripted_plugin(std::string name) : m_name(std::move(name)) {}
  auto name() const -> std::string_view override { return m_name; }
  auto handle(shell::app_handle&, shell::invoke& call) -> bool override {
    seen.push_back(call.command);
    const auto it = commands.find(call.command);
    return it != commands.end() && it->second(call);
  }
  std::map<std::string, behaviour> commands;
  std::vector<std::string> seen;

 private:
  std::string m_name;
};

struct outcome {
  int answers = 0;
  shell::answer last{shell::answer::kind::error, "<no answer>", {}};
  auto error() const -> std::string { return last.kind == shell::answer::kind::error ? last.text : "<not an error>"; }
};

auto shared_authority() -> const acl::authority& {
  static const acl::authority authority = [] {
    auto created = acl::authority::create(acl::generated_tables());
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }();
  return authority;
}

class call_path_test : public testing::Test {
 protected:
  call_path_test() : m_core(shell::make_core_plugins(m_events, m_channels)) {
    m_window.commands["inner_size"] = [](shell::invoke& call) {
      call.reply.resolve(json{{"width", 1280}, {"height", 800}});
      return true;
    };
    for (const char* name : {"lock_cursor", "unlock_cursor", "get_mouse_delta", "load_web_storage_migration",
                             "save_web_storage_migration", "clear_web_storage_migration"}) {
      m_commands[name] = answers_null();
    }
    std::vector<shell::plugin*> plugins{&m_window};
    for (auto& p : m_core) {
      if (p->name() == "__channel__") plugins.push_back(p.get());
    }
    m_path.emplace(m_key, shared_authority(), std::move(plugins), [this](shell::app_handle&, shell::invoke& call) {
      m_handled.push_back(call.command);
      const auto it = m_commands.find(call.command);
      return it != m_commands.end() && it->second(call);
    });
  }

  // Dispatches one call and reports every answer it got, including any that
  // comes when the call is dropped.
  auto call(std::string command, const std::string& page_url, json args = json::object(), std::string key = {},
            std::string window = "main") -> outcome {
    return call_from({window, window, page_url}, std::move(command), std::move(args), std::move(key));
  }
  auto call_from(shell::call_origin origin, std::string command, json args = json::object(), std::string key = {},
                 std::optional<std::string> unusable = {}) -> outcome {
    auto result = std::make_shared<outcome>();
    {
      shell::invoke c{
          .command = std::move(command),
          .args = std::move(args),
          .invoke_key = key.empty() ? m_key : std::move(key),
          .origin = std::move(origin),
          .reply = shell::responder([result](shell::answer a) {
            ++result->answers;
            result->last = std::move(a);
          }),
          .unusable = std::move(unusable),
      };
      m_path->dispatch(m_app, std::move(c));
    }
    return *result;
  }

  const std::string m_key = make_invoke_key();
  shell::event_registry m_events;
  shell::channel_store m_channels;
  std::vector<std::unique_ptr<shell::plugin>> m_core;
  scripted_plugin m_window{"window"};
  std::map<std::string, behaviour> m_commands;
  std::vector<std::string> m_handled;  // bare names that reached the dispatcher
  fake_app m_app;
  std::optional<call_path> m_path;
};

TEST(invoke_key, is_128_fresh_bits_in_hex) {
  const auto a = make_invoke_key();
  const auto b = make_invoke_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(a, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) << a;
  EXPECT_NE(a, b);
}

TEST_F(call_path_test, a_wrong_invoke_key_gets_no_answer_and_one_line_without_either_key) {
  std::string upper = m_key;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string wrong_keys[] = {
      std::string(32, '0'), m_key.substr(0, 31), m_key + "0", upper, "0" + m_key.substr(1), "\x01",
  };
  for (const auto& wrong : wrong_keys) {
    if (wrong == m_key) continue;  // the upper-cased key of an all-digit key
    testing::internal::CaptureStderr();
    const auto out = call("save_web_storage_migration", k_local_page, json{{"payload", "{}"}}, wrong);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.answers, 0) << out.last.text;
    EXPECT_EQ(std::ranges::count(err, '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_THAT(err, HasSubstr("invoke key"));
    EXPECT_THAT(err, Not(HasSubstr(m_key)));
    EXPECT_THAT(err, Not(HasSubstr(wrong)));
  }
  EXPECT_THAT(m_handled, IsEmpty());
}

TEST_F(call_path_test, the_permission_tables_decide_before_any_handler_runs) {
  std::string http_page = k_remote_page;
  http_page.replace(0, 5, "http");
  struct row {
    std::string command;
    std::string page;
    std::string window;
  };
  const row refused[] = {
      {"lock_cursr", k_local_page, "main"},   // misspelt
      {"Lock_Cursor", k_local_page, "main"},  // another letter case
      {"GET_MOUSE_DELTA", k_remote_page, "main"},
      {" lock_cursor", k_local_page, "main"},
      {"save_web_storage_migration", k_remote_page, "main"},  // loader only
      {"save_web_storage_migration", k_remote_page + "?a=1#b", "main"},
      {"lock_cursor", http_page, "main"},  // plain HTTP
      {"lock_cursor", "https://elsewhere.example/play", "main"},
      {"lock_cursor", k_local_page, "other"},  // not the main window
      {"plugin:window|set_title", k_remote_page, "main"},
      {"plugin:log|log", k_local_page, "main"},
      {"plugin:__channel__|Fetch", k_remote_page, "main"},  // the exemption is exact
      {"plugin:__channel__|fetch ", k_remote_page, "main"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.command + " from " + r.page + " in " + r.window);
    const auto out = call(r.command, r.page, json{{"payload", "{}"}}, {}, r.window);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.error(), "Command " + r.command + " not allowed by ACL");
  }
  EXPECT_THAT(m_handled, IsEmpty());
  EXPECT_THAT(m_window.seen, IsEmpty());

  const row allowed[] = {
      {"save_web_storage_migration", k_local_page, "main"},
      {"load_web_storage_migration", k_remote_page, "main"},
      {"lock_cursor", k_remote_page + "/deeper?x=1#frag", "main"},
  };
  for (const auto& r : allowed) {
    const auto out = call(r.command, r.page, json{{"payload", "{}"}}, {}, r.window);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.last.kind, shell::answer::kind::json) << r.command << ": " << out.last.text;
  }
  EXPECT_THAT(m_handled, ElementsAre("save_web_storage_migration", "load_web_storage_migration", "lock_cursor"));
}

// The frame decides as well as its URL: a sandboxed frame (opaque origin) gets
// nothing at any URL, and a local page framed by another page gets nothing,
// while the same URLs keep their grants as the top document.
TEST_F(call_path_test, sandboxed_frames_and_framed_local_pages_are_refused) {
  struct row {
    std::string page;
    bool sub_frame;
    bool opaque_origin;
    std::string command;
    bool allowed;
  };
  const row rows[] = {
      {k_remote_page, true, true, "load_web_storage_migration", false},
      {k_remote_page, false, true, "plugin:window|inner_size", false},
      {k_remote_page, true, false, "load_web_storage_migration", true},  // a same-origin frame
      {k_local_page, true, false, "save_web_storage_migration", false},
      {k_local_page, true, false, "load_web_storage_migration", false},
      {k_local_page, false, true, "save_web_storage_migration", false},
      {k_local_page, false, false, "save_web_storage_migration", true},
      // Another port of the local host is another origin, even as the top document.
      {"vantoro-app://localhost:8080/", false, false, "save_web_storage_migration", false},
      {"vantoro-app://localhost:8080/", false, false, "load_web_storage_migration", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " from " + r.page + (r.sub_frame ? " (frame)" : "") +
                 (r.opaque_origin ? " (opaque)" : ""));
    const auto out =
        call_from({"main", "main", r.page, r.sub_frame, r.opaque_origin}, r.command, json{{"payload", "{}"}});
    EXPECT_EQ(out.answers, 1);
    if (r.allowed)
      EXPECT_EQ(out.last.kind, shell::answer::kind::json) << out.last.text;
    else
      EXPECT_EQ(out.error(), "Command " + r.command + " not allowed by ACL");
  }
}

// Decisions are remembered per caller URL and command: a remembered grant
// must not reach another window, a frame, another caller, or outlive the
// bound on what is remembered (a page making up URLs).
TEST_F(call_path_test, remembered_decisions_hold_only_for_the_same_caller_window_and_frame) {
  struct row {
    std::string window;
    std::string page;
    bool sub_frame;
    std::string command;
    bool allowed;
  };
  const std::vector<row> rows = {
      {"main", k_local_page, false, "save_web_storage_migration", true},
      {"main", k_local_page, true, "save_web_storage_migration", false},
      {"other", k_local_page, false, "save_web_storage_migration", false},
      {"main", k_remote_page, false, "save_web_storage_migration", false},
      {"main", k_remote_page, false, "load_web_storage_migration", true},
      {"other", k_remote_page, false, "load_web_storage_migration", false},
      {"main", k_remote_page + "?a", false, "get_mouse_delta", true},
      {"main", "https://elsewhere.example/play", false, "get_mouse_delta", false},
  };
  auto run = [&](const row& r) {
    SCOPED_TRACE(r.command + " from " + r.page + " in " + r.window + (r.sub_frame ? " (frame)" : ""));
    const auto out = call_from({r.window, r.window, r.page, r.sub_frame}, r.command, json{{"payload", "{}"}});
    EXPECT_EQ(out.answers, 1);
    if (r.allowed)
      EXPECT_EQ(out.last.kind, shell::answer::kind::json) << out.last.text;
    else
      EXPECT_EQ(out.error(), "Command " + r.command + " not allowed by ACL");
  };
  for (const auto& r : rows) run(r);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) run(*it);
  for (int i = 0; i < 300; ++i) {
    (void)call("get_mouse_delta", k_remote_page + "?n=" + std::to_string(i));
    (void)call("made_up_" + std::to_string(i), k_remote_page);
  }
  for (const auto& r : rows) run(r);
}

// A call that the transport could read only far enough to answer is refused
// once its key matches, and dropped like any other call when it does not.
TEST_F(call_path_test, unusable_calls_are_refused_after_the_key_check) {
  const auto refused = call_from({"main", "main", k_remote_page}, "", json::object(), {}, "too deep");
  EXPECT_EQ(refused.answers, 1);
  EXPECT_EQ(refused.error(), "too deep");
  const auto dropped = call_from({"main", "main", k_remote_page}, "", json::object(), "wrong-key", "too deep");
  EXPECT_EQ(dropped.answers, 0);
  EXPECT_THAT(m_handled, IsEmpty());
}

TEST_F(call_path_test, plugin_keys_reach_the_named_service_and_unknown_ones_are_not_found) {
  const auto size = call("plugin:window|inner_size", k_remote_page);
  ASSERT_EQ(size.last.kind, shell::answer::kind::json);
  EXPECT_EQ(json::parse(size.last.text), json({{"width", 1280}, {"height", 800}}));
  EXPECT_THAT(m_window.seen, ElementsAre("inner_size"));  // without the service prefix

  // Granted, but the service does not know the command / is not registered.
  EXPECT_EQ(call("plugin:window|outer_size", k_remote_page).error(), "Command plugin:window|outer_size not found");
  EXPECT_EQ(call("plugin:deep-link|get_current", k_local_page).error(),
            "Command plugin:deep-link|get_current not found");
  // A bare name that the tables grant but the dispatcher does not know.
  m_commands.erase("unlock_cursor");
  EXPECT_EQ(call("unlock_cursor", k_local_page).error(), "Command unlock_cursor not found");
  EXPECT_THAT(m_handled, ElementsAre("unlock_cursor"));
}

TEST_F(call_path_test, the_channel_fetch_skips_the_permission_check) {
  const std::string message = R"({"event":"Progress","data":{"chunkLength":4096}})";
  for (const auto& page : {k_local_page, k_remote_page, std::string("https://elsewhere.example/")}) {
    const auto id = m_channels.put(message);
    const auto out = call("plugin:__channel__|fetch", page, json::parse("{\"id\":" + std::to_string(id) + "}"));
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.last.kind, shell::answer::kind::json) << out.last.text;
    EXPECT_EQ(out.last.text, message);
  }
}

TEST_F(call_path_test, every_call_is_answered_exactly_once) {
  m_commands["get_mouse_delta"] = [](shell::invoke& call) {
    call.reply.resolve(json{{"dx", 1}, {"dy", 0}});
    call.reply.resolve(json{{"dx", 2}, {"dy", 0}});
    call.reply.reject("late");
    return true;
  };
  m_commands["clear_web_storage_migration"] = [](shell::invoke& call) {
    call.reply.resolve(nullptr);
    return false;  // answered, yet claims not to know the command
  };
  m_commands["lock_cursor"] = [](shell::invoke&) -> bool { throw std::runtime_error("cursor exploded"); };
  m_commands["unlock_cursor"] = [](shell::invoke&) -> bool { throw 42; };
  m_commands["load_web_storage_migration"] = [](shell::invoke& call) -> bool {
    call.reply.resolve("stored");
    throw std::runtime_error("after the answer");
  };
  m_commands["save_web_storage_migration"] = [](shell::invoke&) { return true; };  // forgets to answer

  const auto twice = call("get_mouse_delta", k_remote_page);
  EXPECT_EQ(twice.answers, 1);
  EXPECT_EQ(twice.last.text, R"({"dx":1,"dy":0})");

  const auto answered_unknown = call("clear_web_storage_migration", k_remote_page);
  EXPECT_EQ(answered_unknown.answers, 1);
  EXPECT_EQ(answered_unknown.last.text, "null");

  EXPECT_EQ(call("lock_cursor", k_remote_page).error(), "cursor exploded");
  EXPECT_EQ(call("unlock_cursor", k_remote_page).error(), "the command failed unexpectedly");

  const auto answered_then_threw = call("load_web_storage_migration", k_remote_page);
  EXPECT_EQ(answered_then_threw.answers, 1);
  EXPECT_EQ(answered_then_threw.last.text, "\"stored\"");

  // Deny by default: a call nobody answered is refused once it is dropped.
  const auto forgotten = call("save_web_storage_migration", k_local_page, json{{"payload", "{}"}});
  EXPECT_EQ(forgotten.answers, 1);
  EXPECT_EQ(forgotten.last.kind, shell::answer::kind::error);
}

}  // namespace
}  // namespace dorvan::bridge

namespace dorvan::bridge {
namespace {

using namespace std::string_view_literals;

// The handler gets the kept entries with their scopes and the service's
// global scope, read from the tables the call was decided by.
TEST(call_path_grant, the_kept_entries_and_the_global_scope_travel_with_the_call) {
  static constexpr std::string_view k_main[] = {"main"sv};
  static constexpr acl::resolved_entry k_open_url[] = {
      {{acl::context_kind::local, {}}, k_main, {}, std::nullopt},
      {{acl::context_kind::remote, "https://example.com"sv}, k_main, {}, "opener:allow-ftp"sv},
      {{acl::context_kind::remote, "https://example.com"sv}, {}, {}, "opener:never-kept"sv},
  };
  static constexpr acl::command_entries k_allowed[] = {{"plugin:opener|open_url"sv, k_open_url}};
  static constexpr std::string_view k_ftp[] = {R"({"url":"ftp://*"})"sv};
  static constexpr std::string_view k_never[] = {R"({"url":"gopher://*"})"sv};
  static constexpr std::string_view k_web[] = {R"({"url":"https://*"})"sv};
  static constexpr std::string_view k_tracker[] = {R"({"url":"https://tracker.example"})"sv};
  static constexpr acl::scope_source k_command_scopes[] = {{"opener:allow-ftp"sv, k_ftp, {}},
                                                           {"opener:never-kept"sv, k_never, {}}};
  static constexpr acl::scope_source k_global[] = {{"opener"sv, k_web, k_tracker}};
  static constexpr acl::resolved_tables k_tables{.allowed = k_allowed,
                                                 .denied = {},
                                                 .command_scopes = k_command_scopes,
                                                 .global_scopes = k_global,
                                                 .manifests = {}};
  auto authority = acl::authority::create(k_tables);
  ASSERT_TRUE(authority) << authority.error();

  std::vector<shell::call_grant> seen;
  scripted_plugin opener("opener");
  opener.commands["open_url"] = [&seen](shell::invoke& call) {
    seen.push_back(call.grant);
    call.reply.resolve(nullptr);
    return true;
  };
  const std::string key = make_invoke_key();
  call_path path(key, *authority, {&opener}, {});
  fake_app app;
  for (const auto& page : {std::string("https://example.com/play"), k_local_page}) {
    path.dispatch(app, {.command = "plugin:opener|open_url",
                        .args = json{{"url", "ftp://files.example/"}},
                        .invoke_key = key,
                        .origin = {"main", "main", page},
                        .reply = shell::responder([](shell::answer) {})});
  }
  ASSERT_EQ(seen.size(), 2u);
  // Remote page: the one entry for window `main`, with its command scope.
  ASSERT_EQ(seen[0].entries.size(), 1u);
  EXPECT_EQ(seen[0].entries[0].scope_reference, "opener:allow-ftp");
  ASSERT_TRUE(seen[0].entries[0].scope.has_value());
  EXPECT_EQ(seen[0].entries[0].scope->allow, (std::vector<json>{json{{"url", "ftp://*"}}}));
  EXPECT_EQ(seen[0].global.allow, (std::vector<json>{json{{"url", "https://*"}}}));
  EXPECT_EQ(seen[0].global.deny, (std::vector<json>{json{{"url", "https://tracker.example"}}}));
  // Local page: the local entry, which carries no scope.
  ASSERT_EQ(seen[1].entries.size(), 1u);
  EXPECT_EQ(seen[1].entries[0].scope_reference, std::nullopt);
  EXPECT_EQ(seen[1].global.allow, seen[0].global.allow);
}

TEST_F(call_path_test, the_application_tables_give_open_url_the_four_default_addresses) {
  std::optional<shell::call_grant> grant;
  scripted_plugin opener("opener");
  opener.commands["open_url"] = [&grant](shell::invoke& call) {
    grant = call.grant;
    call.reply.resolve(nullptr);
    return true;
  };
  call_path path(m_key, shared_authority(), {&opener}, {});
  path.dispatch(m_app, {.command = "plugin:opener|open_url",
                        .args = json{{"url", "https://example.com"}},
                        .invoke_key = m_key,
                        .origin = {"main", "main", k_remote_page},
                        .reply = shell::responder([](shell::answer) {})});
  ASSERT_TRUE(grant.has_value());
  EXPECT_FALSE(grant->entries.empty());
  EXPECT_EQ(grant->global.allow, (std::vector<json>{json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                                    json{{"url", "http://*"}}, json{{"url", "https://*"}}}));
  EXPECT_TRUE(grant->global.deny.empty());
}

}  // namespace
}  // namespace dorvan::bridge

namespace dorvan::bridge {
namespace {

// The bytes that the allocator has handed out and not had back.
auto live_heap_bytes() -> std::size_t {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

auto listed_keys() -> std::vector<std::string> {
  std::vector<std::string> keys;
  for (const auto& command : acl::generated_tables().allowed) keys.emplace_back(command.key);
  return keys;
}

// A call path whose handler answers every bare name and keeps no record, so
// that what stays on the heap is the call path's own.
class call_path_memory : public testing::Test {
 protected:
  auto call(std::string command, std::string page_url) -> shell::answer {
    shell::answer got{shell::answer::kind::error, "<no answer>", {}};
    m_path.dispatch(m_app, {.command = std::move(command),
                            .args = json::object(),
                            .invoke_key = m_key,
                            .origin = {"main", "main", std::move(page_url)},
                            .reply = shell::responder([&got](shell::answer a) { got = std::move(a); })});
    return got;
  }

  const std::string m_key = make_invoke_key();
  fake_app m_app;
  call_path m_path{m_key, shared_authority(), {}, [](shell::app_handle&, shell::invoke& call) {
                     call.reply.resolve(nullptr);
                     return true;
                   }};
};

// Names longer than every listed key are refused with the text of any name
// the tables do not list, before anything reads them; the longest listed key
// itself still reaches its handler.
TEST_F(call_path_memory, a_name_longer_than_every_listed_key_is_refused_first) {
  const auto keys = listed_keys();
  const std::string longest = *std::ranges::max_element(keys, {}, &std::string::size);
  EXPECT_EQ(shared_authority().longest_command_key(), longest.size());
  EXPECT_LE(longest.size(), 256u);
  EXPECT_EQ(call(longest, k_remote_page).text, "Command " + longest + " not found");  // no such service here
  const std::size_t remembered = m_path.cache_bytes();
  for (const auto& name : {longest + "x", "lock_cursor" + std::string(longest.size(), ' '), std::string(1 << 20, 'a'),
                           "lock_cursor" + std::string(1, '\0') + std::string(300, 'z')}) {
    const auto got = call(name, k_local_page);
    EXPECT_EQ(got.kind, shell::answer::kind::error);
    EXPECT_EQ(got.text, "Command " + name + " not allowed by ACL") << name.substr(0, 60);
  }
  EXPECT_EQ(m_path.cache_bytes(), remembered);
}

// Refusals of names that name no command leave nothing behind, however many
// and however long; decisions for listed keys are remembered.
TEST_F(call_path_memory, names_that_name_no_command_are_not_remembered) {
  EXPECT_EQ(call("get_mouse_delta", k_remote_page).text, "null");
  const std::size_t one_decision = m_path.cache_bytes();
  EXPECT_GT(one_decision, 0u);
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "no_such_" + std::to_string(i);
    ASSERT_EQ(call(name, k_remote_page).text, "Command " + name + " not allowed by ACL");
  }
  EXPECT_EQ(m_path.cache_bytes(), one_decision);
  EXPECT_EQ(call("lock_cursor", k_remote_page).text, "null");
  EXPECT_GT(m_path.cache_bytes(), one_decision);
}

// What pages can vary (their URL, the command key, how long each is) never
// takes the remembered callers and decisions past their budget, counted or
// measured on the heap.
TEST_F(call_path_memory, floods_of_names_and_urls_stay_within_the_byte_budget) {
  (void)call("get_mouse_delta", k_remote_page);
  const std::size_t before = live_heap_bytes();
  std::size_t most = 0;
  auto check = [&](const shell::answer& got, const std::string& expected_error) {
    if (!expected_error.empty()) {
      ASSERT_EQ(got.kind, shell::answer::kind::error);
      ASSERT_EQ(got.text, expected_error);
    }
    most = std::max(most, m_path.cache_bytes());
  };
  // Four hash values, 16 names of 1 MiB each that name nothing.
  for (const char* hash : {"#a", "#b", "#c", "#d"}) {
    for (int i = 0; i < 16; ++i) {
      std::string name(1 << 20, 'q');
      name.replace(0, 8, std::to_string(10000000 + i));
      check(call(name, k_remote_page + hash), "Command " + name + " not allowed by ACL");
    }
  }
  // A thousand distinct names of 1 KiB.
  for (int i = 0; i < 1000; ++i) {
    const std::string name = std::to_string(i) + std::string(1024, 'k');
    check(call(name, k_remote_page), "Command " + name + " not allowed by ACL");
  }
  // Every listed key from hundreds of URLs as long as may be remembered,
  // and from URLs longer than that.
  const auto keys = listed_keys();
  for (int i = 0; i < 200; ++i) {
    std::string url = k_remote_page + "?" + std::to_string(i) + "=";
    url += std::string(k_max_remembered_url - url.size(), 'u');
    for (const auto& key : keys) check(call(key, url), {});
  }
  for (int i = 0; i < 8; ++i) {
    const std::string url = k_remote_page + "?" + std::to_string(i) + "=" + std::string(64 * 1024, 'v');
    for (std::size_t k = 0; k < keys.size(); k += 16) check(call(keys[k], url), {});
  }
  EXPECT_LE(most, k_call_cache_budget + 64 * 1024);
  const std::size_t after = live_heap_bytes();
  EXPECT_LE(after, before + (1 << 20)) << "grew by " << (after - before) << " bytes";
  RecordProperty("heap_growth_bytes", std::to_string(after - before));
  RecordProperty("most_counted_bytes", std::to_string(most));
  // Still deciding as before.
  EXPECT_EQ(call("get_mouse_delta", k_remote_page).text, "null");
  EXPECT_EQ(call("save_web_storage_migration", k_remote_page).text,
            "Command save_web_storage_migration not allowed by ACL");
}

}  // namespace
}  // namespace dorvan::bridge
