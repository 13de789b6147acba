#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "services/deep_link/deep_link.h"
#include "services/test_call.h"
#include "services/web_auth/web_auth.h"
#include "shell/app_fake.h"

namespace dorvan::services {
namespace {

using json = nlohmann::json;
using testing::call;
using testing::error_of;

// Records the list that get_current answers at the moment each event goes
// out, which must still be the previous one.
class watching_app : public shell::recording_app {
 public:
  std::function<void()> on_emit;
  void emit(std::string_view event, const json& payload, const shell::event_target& to) override {
    shell::recording_app::emit(event, payload, to);
    if (on_emit) on_emit();
  }
};

class deep_link_test : public ::testing::Test {
 protected:
  auto current() -> std::string { return call(*m_plugin, m_app, "get_current", json::object()).text; }

  watching_app m_app;
  std::unique_ptr<shell::plugin> m_plugin = deep_link::make_plugin();
};

TEST_F(deep_link_test, get_current_is_null_until_a_link_and_then_the_latest_request) {
  EXPECT_EQ(current(), "null");
  m_plugin->on_opened_urls(m_app, {"VANTORO://callback?code=1", "vantoro://second"});
  EXPECT_EQ(current(), R"(["vantoro://callback?code=1","vantoro://second"])");
  m_plugin->on_opened_urls(m_app, {"vantoro://third"});
  EXPECT_EQ(current(), R"(["vantoro://third"])");
  ASSERT_EQ(m_app.emitted.size(), 2u);
  EXPECT_EQ(m_app.emitted[0].event, "deep-link://new-url");
  EXPECT_EQ(m_app.emitted[0].payload, json({"vantoro://callback?code=1", "vantoro://second"}));
  EXPECT_EQ(m_app.emitted[0].target, std::nullopt);  // every webview
  EXPECT_EQ(m_app.emitted[1].payload, json({"vantoro://third"}));
}

TEST_F(deep_link_test, the_event_goes_out_before_the_list_is_replaced_and_links_are_never_filtered) {
  std::vector<std::string> seen_during_emit;
  m_app.on_emit = [&] { seen_during_emit.push_back(current()); };
  m_plugin->on_opened_urls(m_app, {"vantoro://a"});
  m_plugin->on_opened_urls(m_app, {"https://other.example/x", "vantoro://a"});
  EXPECT_EQ(seen_during_emit, (std::vector<std::string>{"null", R"(["vantoro://a"])"}));
  EXPECT_EQ(current(), R"(["https://other.example/x","vantoro://a"])");
}

TEST_F(deep_link_test, registration_commands_read_their_argument_then_fail) {
  for (const char* command : {"is_registered", "register", "unregister"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(call(*m_plugin, m_app, command, {{"protocol", "vantoro"}})), "unsupported platform");
    EXPECT_EQ(error_of(call(*m_plugin, m_app, command, json::object())),
              "invalid args `protocol` for command `" + std::string(command) + "`: command " + command +
                  " missing required key protocol");
    EXPECT_EQ(error_of(call(*m_plugin, m_app, command, {{"protocol", 1}})),
              "invalid args `protocol` for command `" + std::string(command) +
                  "`: invalid type: integer `1`, expected a string");
  }
  EXPECT_EQ(current(), "null");
}

TEST(web_auth, authenticate_reads_its_request_then_fails) {
  shell::recording_app app;
  auto plugin = web_auth::make_plugin();
  auto authenticate = [&](json args) { return error_of(call(*plugin, app, "authenticate", std::move(args))); };
  EXPECT_EQ(authenticate({{"payload", {{"url", "https://id.example/auth"}, {"callbackScheme", "vantoro"}}}}),
            "This platform is not supported by this library");
  EXPECT_EQ(authenticate({{"payload", {{"url", "https://id.example/auth"}}}}),
            "invalid args `payload` for command `authenticate`: missing field `callbackScheme`");
  EXPECT_EQ(authenticate({{"payload", {{"callbackScheme", "vantoro"}}}}),
            "invalid args `payload` for command `authenticate`: missing field `url`");
  EXPECT_EQ(authenticate({{"payload", {{"url", 5}, {"callbackScheme", "vantoro"}}}}),
            "invalid args `payload` for command `authenticate`: invalid type for `url`: expected a string");
  EXPECT_EQ(authenticate(json::object()),
            "invalid args `payload` for command `authenticate`: command authenticate missing required key payload");
  EXPECT_EQ(authenticate({{"payload", "x"}}),
            "invalid args `payload` for command `authenticate`: invalid type: string \"x\", expected a map");
}

}  // namespace
}  // namespace dorvan::services
