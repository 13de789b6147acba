#include "storage_migration/storage_migration.h"

#include "platform/app_paths_fake.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

namespace dorvan::storage_migration {
namespace {

namespace fs = std::filesystem;

auto read_file(const fs::path& path) -> std::string {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The loaded text, "<none>" for no file, or "<error: message>".
auto load_text(const platform::app_paths& paths) -> std::string {
  auto loaded = load_web_storage_migration(paths);
  if (!loaded) {
    return "<error: " + loaded.error() + ">";
  }
  return loaded->value_or("<none>");
}

auto mode_of(const fs::path& path) -> mode_t {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

auto names_in(const fs::path& dir) -> std::set<std::string> {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A JSON object text of exactly `bytes` bytes: {"k":"xxxx..."} with `fill`
// (one character, possibly several bytes long) repeated inside the string.
auto object_of_size(std::size_t bytes, std::string_view fill = "x") -> std::string {
  const std::string head = "{\"k\":\"";
  const std::string tail = "\"}";
  std::string text = head;
  while (text.size() + tail.size() + fill.size() <= bytes) {
    text += fill;
  }
  text.append(bytes - text.size() - tail.size(), 'y');
  return text + tail;
}

// Each test gets an empty application data directory below a fresh temporary
// folder; the data directory itself does not exist until a save creates it.
class storage_migration_fs : public testing::Test {
 protected:
  void SetUp() override {
    m_data_dir = m_root / "share" / "com.dazadozari.dorvanbuilder";
    m_paths.set_result(m_data_dir);
  }

  auto file() const -> fs::path { return m_data_dir / "hosted-origin-storage.json"; }

  test_support::temp_folder m_folder{"migration"};
  fs::path m_root = m_folder.path;
  fs::path m_data_dir;
  platform::fake_app_paths m_paths{fs::path{}};
};

struct save_case {
  const char* name;
  std::string payload;
  std::optional<std::string> error;  // nullopt: saved
  bool keeps_previous = false;       // accepted, but the previous file stays
};

void PrintTo(const save_case& c, std::ostream* out) {
  *out << c.name;
}

class save_payloads : public storage_migration_fs, public testing::WithParamInterface<save_case> {};

// A refused payload must leave the previous file as it was; an accepted one is
// stored byte for byte and loads back unchanged, unless it is an object
// without members, which succeeds and keeps the previous file.
TEST_P(save_payloads, saves_or_refuses) {
  const save_case& c = GetParam();
  const std::string previous = R"({"previous":"value"})";
  ASSERT_TRUE(save_web_storage_migration(m_paths, previous).has_value());

  auto saved = save_web_storage_migration(m_paths, c.payload);
  if (c.error) {
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), *c.error);
    EXPECT_EQ(read_file(file()), previous);
  } else if (c.keeps_previous) {
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_file(file()), previous);
  } else {
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_file(file()), c.payload);
    EXPECT_EQ(load_text(m_paths), c.payload);
  }
  EXPECT_EQ(names_in(m_data_dir), std::set<std::string>{"hosted-origin-storage.json"});
}

const std::string k_too_large = "Web storage migration is too large";
const std::string k_not_object = "Web storage migration must be an object";

INSTANTIATE_TEST_SUITE_P(
    limits_and_shapes, save_payloads,
    testing::Values(
        save_case{"exactly_at_limit", object_of_size(k_max_payload_bytes), std::nullopt},
        save_case{"one_byte_over_limit", object_of_size(k_max_payload_bytes + 1), k_too_large},
        // 4,194,301 two-byte characters: under the limit in characters, over it in bytes.
        save_case{"multibyte_counted_in_bytes", object_of_size(k_max_payload_bytes + 1, "\u00fc"), k_too_large},
        save_case{"multibyte_at_limit", object_of_size(k_max_payload_bytes, "\u20ac"), std::nullopt},
        // The size is checked before anything is parsed.
        save_case{"over_limit_and_not_json", std::string(k_max_payload_bytes + 1, '['), k_too_large},
        save_case{"empty_object", "{}", std::nullopt, true},
        save_case{"empty_object_in_whitespace", " {\n\t} ", std::nullopt, true},
        save_case{"empty_member_name", R"({"":""})", std::nullopt},
        save_case{"whitespace_kept", " \r\n\t{ \"a\" : \"b\" }\n \t", std::nullopt},
        save_case{"values_stay_strings", R"({"dorvan-history":"[{\"x\":1}]","recent-parts":""})", std::nullopt},
        save_case{"array", "[]", k_not_object}, save_case{"null", "null", k_not_object},
        save_case{"number", "42", k_not_object}, save_case{"quoted_string", "\"{}\"", k_not_object},
        save_case{"boolean", " true ", k_not_object},
        save_case{"empty_payload", "",
                  "parse error at line 1, column 1: syntax error while parsing value - "
                  "unexpected end of input; expected '[', '{', or a literal"},
        save_case{"whitespace_only", "  \n",
                  "parse error at line 2, column 1: syntax error while parsing value - "
                  "unexpected end of input; expected '[', '{', or a literal"},
        save_case{"trailing_value", "{} {}",
                  "parse error at line 1, column 4: syntax error while parsing value - "
                  "unexpected '{'; expected end of input"},
        save_case{"unterminated", R"({"a":"b")",
                  "parse error at line 1, column 9: syntax error while parsing object - "
                  "unexpected end of input; expected '}'"},
        save_case{"lone_surrogate", R"({"a":"\ud800"})",
                  "parse error at line 1, column 13: syntax error while parsing value - invalid "
                  "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last "
                  "read: '\"\\ud800\"'"},
        save_case{"invalid_utf8_in_string", "{\"a\":\"\xff\"}",
                  "parse error at line 1, column 7: syntax error while parsing value - invalid "
                  "string: ill-formed UTF-8 byte; last read: '\"\xff'"},
        save_case{"number_overflow", R"({"a":1e999})", "number overflow parsing '1e999'"},
        // Beyond what the fast validator takes, still plain JSON objects.
        save_case{"integer_beyond_64_bits", R"({"n":123456789012345678901234567890})", std::nullopt},
        save_case{"deep_nesting", "{\"a\":" + std::string(3000, '[') + std::string(3000, ']') + "}", std::nullopt},
        save_case{"deep_array", std::string(3000, '[') + std::string(3000, ']'), k_not_object}),
    [](const testing::TestParamInfo<save_case>& info) { return std::string{info.param.name}; });

TEST_F(storage_migration_fs, load_and_clear_follow_the_file) {
  EXPECT_EQ(load_text(m_paths), "<none>");
  EXPECT_TRUE(clear_web_storage_migration(m_paths).has_value());  // no file, no directory

  ASSERT_TRUE(save_web_storage_migration(m_paths, "{}").has_value());
  EXPECT_EQ(load_text(m_paths), "{}");
  EXPECT_EQ(load_text(m_paths), "{}");

  EXPECT_TRUE(clear_web_storage_migration(m_paths).has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_text(m_paths), "<none>");
  EXPECT_TRUE(clear_web_storage_migration(m_paths).has_value());
}

TEST_F(storage_migration_fs, second_save_replaces_a_longer_first_one) {
  ASSERT_TRUE(save_web_storage_migration(m_paths, R"({"a":"a much longer first payload"})"));
  ASSERT_TRUE(save_web_storage_migration(m_paths, R"({"b":1})"));
  EXPECT_EQ(read_file(file()), R"({"b":1})");
  EXPECT_EQ(fs::file_size(file()), 7u);
}

TEST_F(storage_migration_fs, file_is_owner_only_whatever_came_before) {
  // A restrictive umask must not narrow the mode, and a wider older file must
  // not pass its mode on.
  fs::create_directories(m_data_dir);
  write_file(file(), "{\"old\":1}");
  fs::permissions(file(), fs::perms(0644));
  mode_t old_mask = ::umask(0277);
  auto saved = save_web_storage_migration(m_paths, R"({"new":1})");
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_file(file()), R"({"new":1})");
}

// A page that finds none of its keys (the loader on an origin whose web
// storage is empty) saves "{}". Over the hand-over file of an earlier save
// that must change nothing at all: not the bytes, not the file itself, and no
// temporary file is left behind. Without a file, "{}" is stored as usual.
TEST_F(storage_migration_fs, empty_object_never_replaces_the_handed_over_file) {
  const std::string handed_over = R"({"desktop-auth-token":"tok-3f9a","dorvan-history":"[1,2]"})";
  ASSERT_TRUE(save_web_storage_migration(m_paths, handed_over));
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  for (const char* empty : {"{}", "\r\n{ }\n"}) {
    SCOPED_TRACE(empty);
    auto saved = save_web_storage_migration(m_paths, empty);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(file()), handed_over);
    EXPECT_EQ(names_in(m_data_dir), std::set<std::string>{"hosted-origin-storage.json"});
  }

  // Once the hosted page has cleared it, the next "{}" is a first save again.
  ASSERT_TRUE(clear_web_storage_migration(m_paths));
  ASSERT_TRUE(save_web_storage_migration(m_paths, "{}"));
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(storage_migration_fs, write_failure_keeps_previous_file) {
  // The file-size limit stops a write midway, even for root.
  ASSERT_TRUE(save_web_storage_migration(m_paths, R"({"kept":true})"));
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_web_storage_migration(m_paths, object_of_size(100'000));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file()), R"({"kept":true})");
  EXPECT_EQ(names_in(m_data_dir), std::set<std::string>{"hosted-origin-storage.json"});
}

TEST_F(storage_migration_fs, directory_in_place_of_the_file) {
  fs::create_directories(file() / "inner");
  auto saved = save_web_storage_migration(m_paths, "{}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
  EXPECT_EQ(names_in(m_data_dir), std::set<std::string>{"hosted-origin-storage.json"});

  EXPECT_EQ(load_text(m_paths), "<error: Is a directory (os error 21)>");
  EXPECT_EQ(clear_web_storage_migration(m_paths).error(), "Is a directory (os error 21)");
}

TEST_F(storage_migration_fs, data_directory_created_with_missing_parents) {
  ASSERT_FALSE(fs::exists(m_root / "share"));
  ASSERT_TRUE(save_web_storage_migration(m_paths, "{}"));
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(storage_migration_fs, parent_that_is_a_file) {
  write_file(m_root / "share", "not a directory");
  auto saved = save_web_storage_migration(m_paths, "{}");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(m_root / "share"), "not a directory");
  EXPECT_EQ(load_text(m_paths), "<error: Not a directory (os error 20)>");
}

TEST_F(storage_migration_fs, load_refuses_content_that_is_not_utf8) {
  fs::create_directories(m_data_dir);
  write_file(file(), "{\"a\":\"\xc3\x28\"}");
  EXPECT_EQ(load_text(m_paths), "<error: stream did not contain valid UTF-8>");
  // Any valid UTF-8 comes back as stored, even text that is not JSON.
  write_file(file(), "caf\xc3\xa9 \xf0\x9f\xa7\xb1");
  EXPECT_EQ(load_text(m_paths), "caf\xc3\xa9 \xf0\x9f\xa7\xb1");
}

TEST(storage_migration_paths, path_failures) {
  platform::fake_app_paths unknown{std::unexpected<std::string>("unknown path")};
  EXPECT_EQ(migration_path(unknown).error(), "unknown path");
  EXPECT_EQ(save_web_storage_migration(unknown, "{}").error(), "unknown path");
  EXPECT_EQ(load_web_storage_migration(unknown).error(), "unknown path");
  EXPECT_EQ(clear_web_storage_migration(unknown).error(), "unknown path");
  // Payload checks come first: a bad payload is reported even without a path.
  EXPECT_EQ(save_web_storage_migration(unknown, "[]").error(), "Web storage migration must be an object");

  platform::fake_app_paths empty{fs::path{}};
  EXPECT_EQ(save_web_storage_migration(empty, "{}").error(), "Migration path has no parent directory");

  platform::fake_app_paths data{fs::path{"/data/com.dazadozari.dorvanbuilder"}};
  EXPECT_EQ(migration_path(data), fs::path{"/data/com.dazadozari.dorvanbuilder/hosted-origin-storage.json"});
}

}  // namespace
}  // namespace dorvan::storage_migration
