/*
 * Drives the handler from make_dispatcher against a fake cursor, fake application paths and a real
 * temporary folder. The fixture wires these together, and call() builds an invoke, runs the
 * handler and returns what was answered by then. The tests compare that outcome with the side
 * effects: the bytes of the migration file and the calls the cursor recorded.
 */
#include "bridge/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/app_fake.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "platform/app_paths_fake.h"
#include "platform/cursor_fake.h"
#include "pointer_lock/pointer_lock.h"
#include "tests/support/temp_folder.h"

namespace dorvan::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Contains;

// Only the managed state matters to the dispatcher.
class fake_app final : public shell::recording_app {
 public:
  explicit fake_app(std::shared_ptr<pointer_lock::PointerLockState> state) { manage(std::move(state)); }
};

// The initial error answer keeps a call that was never answered from passing as a null answer, and
// the count exposes a call answered twice.
struct outcome {
  bool handled = false;
  int answers = 0;
  shell::answer last{shell::answer::kind::error, "<no answer>", {}};
};

// A file that cannot be opened reads as an empty string without failing the test, so absence is
// checked with fs::exists instead.
auto read_file(const fs::path& path) -> std::string {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class dispatcher : public testing::Test {
 protected:
  // The handler was built earlier but holds m_paths by reference, so it sees the result set here
  // instead of the initial "unset" error.
  void SetUp() override { m_paths.set_result(m_root / "com.dazadozari.dorvanbuilder"); }

  // The folder and file names are spelled out here, so a change of the stored location in the
  // storage code fails these tests.
  auto migration_file() const -> fs::path {
    return m_root / "com.dazadozari.dorvanbuilder" / "hosted-origin-storage.json";
  }

  // One call as the call path hands it on: the answers counted up to the
  // moment the handler returns.
  auto call(std::string name, std::variant<json, shell::bytes> args = json::object()) -> outcome {
    // Shared with the responder's callback, which keeps the counter alive for as long as the
    // callback exists, even past the end of this function.
    auto answers = std::make_shared<outcome>();
    shell::invoke c{
        .command = std::move(name),
        .args = std::move(args),
        .invoke_key = "",
        .origin = {"main", "main", "vantoro-app://localhost/index.html"},
        .reply = shell::responder([answers](shell::answer a) {
          ++answers->answers;
          answers->last = std::move(a);
        }),
    };
    outcome out;
    out.handled = m_handler(m_app, c);
    // Copied before abandon() runs, so nothing that abandon() does to the responder can change the
    // reported outcome.
    out.answers = answers->answers;
    out.last = answers->last;
    if (!out.handled) c.reply.abandon();
    return out;
  }

  // Declaration order matters, since members are initialised from top to bottom: m_root reads
  // m_folder, m_app's state takes m_cursor, and m_handler keeps a reference to m_paths.
  test_support::temp_folder m_folder{"dispatcher"};
  fs::path m_root = m_folder.path;
  platform::fake_app_paths m_paths{std::unexpected("unset")};
  platform::fake_cursor_system m_cursor;
  fake_app m_app{std::make_shared<pointer_lock::PointerLockState>(m_cursor)};
  shell::command_handler m_handler = make_dispatcher(m_paths);
};

// Also requires exactly one answer, so a handler that replied twice fails here.
auto is_null_answer(const outcome& out) -> bool {
  return out.handled && out.answers == 1 && out.last.kind == shell::answer::kind::json && out.last.text == "null";
}

TEST_F(dispatcher, save_refuses_a_missing_or_unusable_payload_and_leaves_the_file_untouched) {
  // Seeds the file with known content, so each refusal below can be shown to have left it alone.
  ASSERT_TRUE(is_null_answer(call("save_web_storage_migration", json{{"payload", R"({"kept":true})"}})));
  const std::string prefix = "invalid args `payload` for command `save_web_storage_migration`: ";

  // The key is case-sensitive, and arguments that are a bare string or raw bytes have no keys at
  // all. A value under the right key must be a JSON string: an object is refused even though its
  // text would be valid to store.
  const std::pair<std::variant<json, shell::bytes>, std::string> rows[] = {
      {json::object(), "command save_web_storage_migration missing required key payload"},
      {json{{"Payload", "{}"}}, "command save_web_storage_migration missing required key payload"},
      {json("{}"), "command save_web_storage_migration missing required key payload"},
      {json::parse(R"({"payload":42})"), "invalid type: integer `42`, expected a string"},
      {json::parse(R"({"payload":-7})"), "invalid type: integer `-7`, expected a string"},
      {json::parse(R"({"payload":1.5})"), "invalid type: floating point `1.5`, expected a string"},
      {json::parse(R"({"payload":{"a":"b"}})"), "invalid type: map, expected a string"},
      {json::parse(R"({"payload":["{}"]})"), "invalid type: sequence, expected a string"},
      {json::parse(R"({"payload":null})"), "invalid type: null, expected a string"},
      {json::parse(R"({"payload":true})"), "invalid type: boolean `true`, expected a string"},
      {shell::bytes{'{', '}'},
       "command save_web_storage_migration expected a value for key payload but the IPC call used a bytes payload"},
  };
  for (const auto& [args, cause] : rows) {
    SCOPED_TRACE(cause);
    const auto out = call("save_web_storage_migration", args);
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.last.kind, shell::answer::kind::error);
    EXPECT_EQ(out.last.text, prefix + cause);
    EXPECT_EQ(read_file(migration_file()), R"({"kept":true})");
  }

  // A string payload reaches the operation, whose own refusal is the answer.
  const auto not_object = call("save_web_storage_migration", json{{"payload", "[1]"}});
  // The argument is a valid string, so the message comes from the storage code and lacks the
  // "invalid args" prefix.
  EXPECT_EQ(not_object.last.text, "Web storage migration must be an object");
  EXPECT_EQ(read_file(migration_file()), R"({"kept":true})");
}

TEST_F(dispatcher, load_answers_null_or_the_stored_text_as_a_json_string) {
  const auto nothing = call("load_web_storage_migration");
  EXPECT_TRUE(is_null_answer(nothing)) << nothing.last.text;

  // The leading space, trailing newline and non-ASCII characters would show up any parsing and
  // rewriting on the way to disk. The literal is split after \xA9 because the following "e" is a
  // hex digit and would be read as part of the escape.
  const std::string payload =
      " {\"dorvan-locale\":\"fr\",\"name\":\"Ren\xC3\xA9"
      "e \xF0\x9F\xA7\xB1\"}\n";
  EXPECT_TRUE(is_null_answer(call("save_web_storage_migration", json{{"payload", payload}, {"extra", 1}})));
  EXPECT_EQ(read_file(migration_file()), payload);

  const auto loaded = call("load_web_storage_migration", json{{"ignored", true}});
  ASSERT_EQ(loaded.last.kind, shell::answer::kind::json) << loaded.last.text;
  // One parse has to give back a string, not an object, and that string must equal the saved
  // bytes.
  const auto value = json::parse(loaded.last.text);
  ASSERT_TRUE(value.is_string()) << loaded.last.text;
  EXPECT_EQ(value.get<std::string>(), payload);

  EXPECT_TRUE(is_null_answer(call("clear_web_storage_migration")));
  EXPECT_FALSE(fs::exists(migration_file()));
  // Clearing again with no file left still succeeds.
  EXPECT_TRUE(is_null_answer(call("clear_web_storage_migration")));
  EXPECT_TRUE(is_null_answer(call("load_web_storage_migration")));
}

TEST_F(dispatcher, pointer_commands_ignore_whatever_arguments_they_get) {
  const std::variant<json, shell::bytes> junk[] = {
      json{{"x", 1}}, json::array({1, 2}), json("text"), json(nullptr), shell::bytes{1, 2, 3},
  };
  m_cursor.set_delta(3, -4);
  for (const auto& args : junk) {
    // Forgets the previous round, so the Contains checks can only match calls made with the
    // current arguments.
    m_cursor.clear_calls();
    EXPECT_TRUE(is_null_answer(call("lock_cursor", args)));
    EXPECT_THAT(m_cursor.calls(), Contains("hide_cursor(1)"));

    const auto locked = call("get_mouse_delta", args);
    EXPECT_EQ(locked.last.kind, shell::answer::kind::json);
    EXPECT_EQ(locked.last.text, R"({"dx":3,"dy":-4})");

    EXPECT_TRUE(is_null_answer(call("unlock_cursor", args)));
    EXPECT_THAT(m_cursor.calls(), Contains("show_cursor(1)"));
    // The fake cursor still holds 3 and -4, so the zeros show that an unlocked state does not
    // report the cursor's delta.
    EXPECT_EQ(call("get_mouse_delta", args).last.text, R"({"dx":0,"dy":0})");
  }
}

TEST_F(dispatcher, an_unknown_name_is_left_unanswered) {
  // Near misses: empty, wrong case, trailing space, one letter too many, and a plugin-style name.
  // A looser comparison such as a prefix match would accept some of them.
  for (const char* name : {"", "Lock_cursor", "lock_cursor ", "save_web_storage_migrations", "plugin:app|name"}) {
    const auto out = call(name, json{{"payload", "{}"}});
    EXPECT_FALSE(out.handled) << name;
    EXPECT_EQ(out.answers, 0) << name;
  }
  // The payload was a storable object, so a wrongly matched save would have left a file behind.
  EXPECT_FALSE(fs::exists(migration_file()));
  EXPECT_TRUE(m_cursor.calls().empty());
}

}  // namespace
}  // namespace dorvan::bridge
