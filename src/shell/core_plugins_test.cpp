/*
 * Runs the core plugins through their handle() method, with a fake shell in place of a real
 * window. The fixture's call() builds an invoke, hands it to the plugin of the given name and
 * copies what the responder received into an outcome, whose value() and error() also check the
 * kind of answer. One event registry is shared by the plugins, the fake shell and the tests, so a
 * subscription made by a command shows up in the delivery list of a later emit. The outcome is
 * copied as soon as handle() returns, so a command has to answer before that.
 */
#include "shell/core_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/app_fake.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvan::shell {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// The shell as the core services see it. Emits are recorded and resolved
// against the event registry the way the real shell delivers them.
class fake_app final : public recording_app {
 public:
  explicit fake_app(event_registry& events) : m_events(events) {
    // The identifier is the last directory of the AppData and AppConfig paths that path_helpers
    // expects, so the two must change together.
    mutable_config().identifier = "com.dazadozari.dorvanbuilder";
  }
  // The base class records the emit first. `delivered` is then overwritten, not appended to, so a
  // test sees the reach of the latest emit only. An empty label reaches the subscribers of all
  // webviews.
  void emit(std::string_view event, const json& payload, const event_target& to) override {
    recording_app::emit(event, payload, to);
    delivered = m_events.webviews_for(event, to.label);
  }
  std::vector<std::string> delivered;  // webviews reached by the last emit

 private:
  event_registry& m_events;
};

// What one call produced. It starts as an error with a marker text, so a command that never
// answers fails value() and shows "<no answer>" in error().
struct outcome {
  bool handled = false;
  int answers = 0;
  answer last{answer::kind::error, "<no answer>", {}};

  // Uses EXPECT because ASSERT cannot return from a function with a result. On an error answer it
  // returns null, which could pass a later is_null() check, but the failed EXPECT has already
  // marked the test as failed.
  auto value() const -> json {
    EXPECT_EQ(last.kind, answer::kind::json) << last.text;
    // Error text is plain prose, which json::parse would throw on, so the kind is checked first.
    return last.kind == answer::kind::json ? json::parse(last.text) : json();
  }
  auto error() const -> std::string {
    EXPECT_EQ(last.kind, answer::kind::error) << last.text;
    return last.text;
  }
};

class core_plugins : public testing::Test {
 protected:
  core_plugins() : m_plugins(make_core_plugins(m_events, m_channels)) {}

  // Calls "plugin:<service>|<command>" as the page in `webview` would. The
  // arguments arrive as parsed page text, as the transport delivers them.
  auto call(std::string_view service, std::string command, const json& args, std::string webview = "main") -> outcome {
    // The responder shares ownership of the outcome, so an answer given after call() has returned
    // would still write to live memory.
    auto result = std::make_shared<outcome>();
    // The round trip through text matters for numbers: a C++ int such as 5 is stored as a signed
    // JSON integer, while parsing the text "5" gives an unsigned one, as a page's message would.
    invoke c{
        .command = std::move(command),
        .args = json::parse(args.dump()),
        .invoke_key = "",
        .origin = {webview, webview, "vantoro-app://localhost/index.html"},
        .reply = responder([result](answer a) {
          // Counted rather than flagged, so a command that answers twice shows up as 2.
          ++result->answers;
          result->last = std::move(a);
        }),
    };
    // When no plugin has this name, `handled` stays false and no answer is recorded.
    for (auto& p : m_plugins) {
      if (p->name() == service) result->handled = p->handle(m_app, c);
    }
    return *result;
  }

  // Declaration order matters: the registry and the channel store are built before the plugins and
  // the fake shell that are given references to them, and destroyed after both.
  event_registry m_events;
  channel_store m_channels;
  std::vector<std::unique_ptr<plugin>> m_plugins;
  fake_app m_app{m_events};
};

// The accented row ends in two bytes above 0x7F. They lie outside the ASCII ranges the check
// compares with, so it is refused under any locale.
TEST(event_names, allow_only_letters_digits_and_four_punctuation_marks) {
  const std::pair<std::string_view, bool> rows[] = {
      {"deep-link://new-url", true}, {"a_b:c/d-e", true}, {"Update42", true}, {"", false},
      {"with space", false},         {"dot.name", false}, {"star*", false},   {"caf\xC3\xA9", false},
      {"new\nline", false},
  };
  for (const auto& [name, valid] : rows) EXPECT_EQ(is_valid_event_name(name), valid) << name;
}

TEST_F(core_plugins, every_event_command_refuses_a_bad_event_name) {
  const std::pair<std::string, json> calls[] = {
      {"listen", {{"event", "bad name"}, {"handler", 1}}},
      {"unlisten", {{"event", "bad.name"}, {"eventId", 1}}},
      {"emit", {{"event", "bad!"}}},
      {"emit_to", {{"event", "bad?"}, {"target", "main"}}},
  };
  for (const auto& [command, args] : calls) {
    const auto out = call("event", command, args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.error(), "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.") << command;
  }
  // A refused name must also leave no trace: nothing subscribed and nothing emitted.
  EXPECT_THAT(m_events.webviews_for("bad name", std::nullopt), IsEmpty());
  EXPECT_THAT(m_app.emitted, IsEmpty());
}

TEST_F(core_plugins, listen_emit_and_unlisten_go_through_the_registry) {
  const std::string event = "deep-link://new-url";
  // listen answers with the handler id it was given, and that number is the `eventId` unlisten
  // takes later.
  EXPECT_EQ(call("event", "listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 5}}).value(), 5);
  EXPECT_EQ(call("event", "listen", {{"event", event}, {"handler", 9}}, "other").value(), 9);

  EXPECT_TRUE(call("event", "emit", {{"event", event}, {"payload", {"vantoro://open"}}}).value().is_null());
  ASSERT_EQ(m_app.emitted.size(), 1u);
  EXPECT_EQ(m_app.emitted[0].payload, json({"vantoro://open"}));
  EXPECT_EQ(m_app.emitted[0].target, std::nullopt);
  EXPECT_THAT(m_app.delivered, UnorderedElementsAre("main", "other"));

  // A target names one webview, as a bare label or as an object.
  call("event", "emit_to", {{"event", event}, {"target", "main"}});
  EXPECT_EQ(m_app.emitted.back().target, "main");
  EXPECT_THAT(m_app.delivered, ElementsAre("main"));
  call("event", "emit_to", {{"event", event}, {"target", {{"kind", "WebviewWindow"}, {"label", "other"}}}});
  EXPECT_THAT(m_app.delivered, ElementsAre("other"));

  // A subscription ends only for the webview that made it.
  EXPECT_TRUE(call("event", "unlisten", {{"event", event}, {"eventId", 9}}).value().is_null());
  // Id 9 belongs to "other", so the call from "main" matched no entry. It still answered null:
  // ending an unknown subscription is not an error.
  EXPECT_THAT(m_events.webviews_for(event, std::nullopt), UnorderedElementsAre("main", "other"));
  call("event", "unlisten", {{"event", event}, {"eventId", 5}});
  call("event", "emit", {{"event", event}});
  EXPECT_THAT(m_app.delivered, ElementsAre("other"));
  // An emit without a payload is delivered with a null one.
  EXPECT_TRUE(m_app.emitted.back().payload.is_null());
}

TEST_F(core_plugins, closing_a_resource_needs_an_id_of_the_callers_own_table) {
  EXPECT_EQ(call("resources", "close", {{"rid", 7}}).error(), "The resource id 7 is invalid.");

  // Each webview has its own resource table. The id is valid in the table of "main", yet the same
  // number from "other" is refused and leaves the resource open for the next call.
  const auto rid = m_app.resources("main")->add(std::make_shared<resource>());
  EXPECT_EQ(call("resources", "close", {{"rid", rid}}, "other").error(),
            "The resource id " + std::to_string(rid) + " is invalid.");
  EXPECT_TRUE(call("resources", "close", {{"rid", rid}}).value().is_null());
  // The first close removed the entry, so the id cannot be used twice.
  EXPECT_EQ(call("resources", "close", {{"rid", rid}}).error(),
            "The resource id " + std::to_string(rid) + " is invalid.");
  // An id of the wrong type is reported as missing, not as invalid.
  EXPECT_EQ(call("resources", "close", {{"rid", "1"}}).error(), "missing resource id `rid`");
}

TEST(parse_channel, accepts_only_the_channel_string_form) {
  EXPECT_EQ(parse_channel("__CHANNEL__:12"), 12u);
  // The largest 32-bit id. One more, 4294967296, is among the refused values below, so an
  // overflowing id is an error and does not wrap to 0.
  EXPECT_EQ(parse_channel("__CHANNEL__:4294967295"), 4294967295u);

  const json bad[] = {12,
                      nullptr,
                      json::object({{"id", 1}}),
                      "__CHANNEL__:",
                      "__CHANNEL__:x",
                      "__CHANNEL__:-1",
                      "__CHANNEL__:1 ",
                      " __CHANNEL__:1",
                      "__CHANNEL__:4294967296",
                      "__channel__:1",
                      "CHANNEL:1"};
  for (const auto& value : bad) {
    const auto parsed = parse_channel(value);
    // Must stop the test here, since reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(parsed.has_value()) << value.dump();
    EXPECT_THAT(parsed.error(), StartsWith("invalid channel value"));
    EXPECT_THAT(parsed.error(), testing::HasSubstr("expected a string in the `__CHANNEL__:ID` format"));
  }
}

TEST_F(core_plugins, a_large_channel_message_is_fetched_once_as_it_was_stored) {
  const std::string message = R"({"chunkLength":65536,"contentLength":null})";
  const auto id = m_channels.put(message);
  const auto first = call("__channel__", "fetch", {{"id", id}});
  EXPECT_EQ(first.last.kind, answer::kind::json);
  // Compared as text, not as parsed JSON, so reordered members or a dropped null would fail. The
  // second fetch then finds nothing, because the first one removed the message.
  EXPECT_EQ(first.last.text, message);
  EXPECT_EQ(call("__channel__", "fetch", {{"id", id}}).error(), "no channel message with that id");
}

TEST_F(core_plugins, path_helpers) {
  ASSERT_EQ(::setenv("HOME", "/home/tester", 1), 0);
  // An inherited XDG directory would take the place of the defaults under HOME and change the
  // expected paths.
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);

  struct row {
    std::string command;
    json args;
    json result;                       // when it succeeds
    std::optional<std::string> error;  // when it fails
  };
  // join normalizes its result: "a", "b" and "../c" give a/b/../c, where b cancels against the
  // "..", leaving a/c. extname takes only what follows the last dot, so x.tar.gz gives gz.
  const row rows[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt", {}},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c", {}},
      {"basename", {{"path", "/a/b/"}}, "b", {}},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b", {}},
      {"dirname", {{"path", "c.txt"}}, ".", {}},
      {"extname", {{"path", "/a/x.tar.gz"}}, "gz", {}},
      {"extname", {{"path", "README"}}, "", {}},
      {"is_absolute", {{"path", "/x"}}, true, {}},
      {"is_absolute", {{"path", "x/y"}}, false, {}},
      {"normalize", {{"path", "/a/./b/../c"}}, "/a/c", {}},
      {"normalize", {{"path", ""}}, ".", {}},
      {"join", {{"paths", {"a", "b", "../c"}}}, "a/c", {}},
      {"resolve_directory", {{"directory", "AppData"}}, "/home/tester/.local/share/com.dazadozari.dorvanbuilder", {}},
      {"resolve_directory",
       {{"directory", "AppConfig"}, {"path", "x.json"}},
       "/home/tester/.config/com.dazadozari.dorvanbuilder/x.json",
       {}},
      {"resolve_directory", {{"directory", "Home"}}, "/home/tester", {}},
      {"resolve_directory", {{"directory", "Nowhere"}}, nullptr, "unknown base directory `Nowhere`"},
      {"basename", json::object(), nullptr, "missing string argument `path`"},
      {"join", {{"paths", {"a", 1}}}, nullptr, "`paths` must hold strings"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " " + r.args.dump());
    const auto out = call("path", r.command, r.args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.answers, 1);
    // A row with an error expects failure, and its null result is not compared.
    if (r.error)
      EXPECT_EQ(out.error(), *r.error);
    else
      EXPECT_EQ(out.value(), r.result);
  }
}

TEST_F(core_plugins, commands_this_platform_cannot_serve_say_so_and_unknown_ones_are_not_handled) {
  EXPECT_EQ(call("window", "outer_position", json::object()).error(),
            "Command plugin:window|outer_position is not supported on this platform");
  EXPECT_EQ(call("tray", "new", json::object()).error(), "Command plugin:tray|new is not supported on this platform");

  // A command the plugin does not know is left unhandled and unanswered, unlike the unsupported
  // ones above, which answer with an error.
  const auto unknown = call("window", "set_title", {{"title", "x"}});
  EXPECT_FALSE(unknown.handled);
  EXPECT_EQ(unknown.answers, 0);
}

}  // namespace
}  // namespace dorvan::shell

namespace dorvan::shell {
namespace {

// Subscriptions are page input kept for the webview's life: they are held
// within a byte budget per webview, and a page that subscribes again with a
// handler id it used before (as a reloaded page does) replaces the old one.
TEST_F(core_plugins, subscriptions_stay_within_a_byte_budget_per_webview) {
  // Only three ids are in use, so three entries remain at the end. If each round added one, 5000
  // records of over 100 bytes would pass the budget of 262144 bytes and a later listen would fail.
  for (std::uint32_t round = 0; round < 5000; ++round) {
    ASSERT_EQ(call("event", "listen", {{"event", "deep-link://new-url"}, {"handler", 1 + round % 3}}).value(),
              1 + round % 3);
  }
  // The name is 61442 bytes. Four take 245768 bytes, which fits with the small records beside
  // them; a fifth would bring the names alone to 307210.
  const std::string long_name = "x/" + std::string(60 * 1024, 'n');
  int taken = 0;
  for (std::uint32_t id = 100; id < 110; ++id) {
    const auto out = call("event", "listen", {{"event", long_name}, {"handler", id}});
    if (out.last.kind == answer::kind::json) {
      ++taken;
      continue;
    }
    EXPECT_EQ(out.error(), "too many event listeners in this webview");
  }
  EXPECT_EQ(taken, 4);
  // A single name of more than 300 KB exceeds the budget by itself, even in a webview that holds
  // nothing yet.
  EXPECT_EQ(call("event", "listen", {{"event", "x/" + std::string(300 * 1024, 'm')}, {"handler", 7}}, "other").error(),
            "too many event listeners in this webview");
  // Another webview has its own budget; the first subscriptions are still
  // there.
  EXPECT_EQ(call("event", "listen", {{"event", "deep-link://new-url"}, {"handler", 4}}, "other").value(), 4);
  call("event", "emit", {{"event", "deep-link://new-url"}});
  // "main" still has three handlers for this event but is listed once.
  EXPECT_THAT(m_app.delivered, UnorderedElementsAre("main", "other"));
  // Ending one makes room again.
  EXPECT_TRUE(call("event", "unlisten", {{"event", long_name}, {"eventId", 100}}).value().is_null());
  // Id 200 takes the room id 100 gave up, which makes four long names again, so the next one is
  // refused.
  EXPECT_EQ(call("event", "listen", {{"event", long_name}, {"handler", 200}}).value(), 200);
  EXPECT_EQ(call("event", "listen", {{"event", long_name}, {"handler", 201}}).error(),
            "too many event listeners in this webview");
}

}  // namespace
}  // namespace dorvan::shell
