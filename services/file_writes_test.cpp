// The four places that write a file the application relies on later (the
// reporting outbox, a crash dump, the storage migration file, an update
// archive), each driven through recording file calls that interrupt, shorten
// or fail one system call: what they write is whole under its final name or
// not there at all, and a failure is reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_paths_fake.h"
#include "platform/file_fake.h"
#include "platform/http_fake.h"
#include "platform/os_error.h"
#include "tests/support/temp_folder.h"
#include "services/crash/crash_reporter.h"
#include "services/reporting/transport.h"
#include "services/updater/test_support.h"
#include "services/updater/update.h"
#include "storage_migration/storage_migration.h"

namespace dorvan::services {
namespace {

namespace fs = std::filesystem;
using call = platform::fake_file_calls::call;
using ::testing::HasSubstr;

// What a writer left: the file it wrote, or why it did not. `keep` holds
// what must live while the file is looked at.
struct written {
  fs::path file;
  std::string error;
  std::shared_ptr<void> keep;
};

struct writer {
  std::string name;
  // Whether its failure carries the system's error text (the others answer
  // only yes or no to their callers).
  bool tells_errno;
  std::function<written(platform::fake_file_calls&, const fs::path& root, const std::string& bytes)> write;
};

struct fault {
  std::string name;
  std::function<void(platform::fake_file_calls&)> inject;
  int fatal_errno;  // 0: the write recovers and succeeds
};

// Bytes that a truncation or a repeated piece would change, and that the
// migration file accepts (an object with members).
auto payload() -> const std::string& {
  static const std::string bytes = [] {
    std::string s = "{";
    for (int i = 0; s.size() < 96 * 1024; ++i)
      s += "\"key " + std::to_string(i) + "\":\"valeur é " + std::to_string(i) + "\",";
    s.back() = '}';
    return s;
  }();
  return bytes;
}

// The regular files under `root`, lock files aside.
auto files_under(const fs::path& root) -> std::vector<fs::path> {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != ".lock") out.push_back(entry.path());
  return out;
}

// The archive, its signature and key, made once with the minisign tool.
struct signed_payload {
  updater::testing::temp_dir dir;
  std::unique_ptr<updater::testing::key_pair> key;
  std::string signature;
  signed_payload() {
    key = std::make_unique<updater::testing::key_pair>(dir.path);
    updater::testing::write_file(dir.path / "archive.tar.gz", payload());
    signature = key->sign(dir.path / "archive.tar.gz");
  }
};

auto writers() -> std::vector<writer> {
  return {
      {"outbox", false,
       [](platform::fake_file_calls& calls, const fs::path& root, const std::string& bytes) -> written {
         reporting::outbox box(root / "outbox", calls);
         if (!box.store(bytes)) return {{}, "not stored", nullptr};
         const auto entries = box.entries();
         if (entries.size() != 1) return {{}, "stored, but " + std::to_string(entries.size()) + " entries", nullptr};
         return {entries.front(), {}, nullptr};
       }},
      {"crash_dump", false,
       [](platform::fake_file_calls& calls, const fs::path& root, const std::string& bytes) -> written {
         fs::create_directories(root / "crashes");
         const auto dump = root / "crashes" / "0123abcd.dmp";
         if (!crash::write_dump_file(calls, dump, bytes)) return {{}, "not written", nullptr};
         return {dump, {}, nullptr};
       }},
      {"storage_migration", true,
       [](platform::fake_file_calls& calls, const fs::path& root, const std::string& bytes) -> written {
         platform::fake_app_paths paths(root / "app data");
         if (auto saved = storage_migration::save_web_storage_migration(paths, bytes, calls); !saved)
           return {{}, saved.error(), nullptr};
         return {*storage_migration::migration_path(paths), {}, nullptr};
       }},
      {"update_download", true,
       [](platform::fake_file_calls& calls, const fs::path& root, const std::string& bytes) -> written {
         static signed_payload archive;
         platform::fake_http_client http;
         http.push(200, bytes);
         updater::update u;
         u.pubkey = archive.key->pub_base64;
         u.bundle = root / "opt" / "dorvan-builder";
         fs::create_directories(u.bundle);
         u.asset = {"https://updates.invalid/archive.tar.gz", archive.signature};
         auto held = updater::download(http, u, {}, std::nullopt, nullptr, {.files = &calls});
         if (!held) return {{}, held.error(), nullptr};
         const auto file = (*held)->file;
         return {file, {}, std::shared_ptr<updater::verified_archive>(std::move(*held))};
       }},
  };
}

auto faults() -> std::vector<fault> {
  return {
      {"interrupted_write", [](auto& c) { c.fail(call::write, EINTR); }, 0},
      {"short_write", [](auto& c) { c.shorten_write(1000); }, 0},
      {"interrupted_sync", [](auto& c) { c.fail(call::sync, EINTR); }, 0},
      // Full after part of the file went out: the half must not stay.
      {"disk_full",
       [](auto& c) {
         c.shorten_write(1000);
         c.fail(call::write, ENOSPC);
       },
       ENOSPC},
      {"failing_rename", [](auto& c) { c.fail(call::rename, EIO); }, EIO},
  };
}

struct row {
  writer w;
  fault f;
};

void PrintTo(const row& r, std::ostream* out) {
  *out << r.w.name << " under " << r.f.name;
}

class file_writes : public ::testing::TestWithParam<row> {
 protected:
  test_support::temp_folder root{"file writes"};
};

TEST_P(file_writes, whole_or_absent_and_failures_reported) {
  const auto& [w, f] = GetParam();
  // A player's folder: a space and an accent in the path.
  const auto base = root.path / "Jeux de brique é";
  fs::create_directories(base);
  platform::fake_file_calls calls;
  f.inject(calls);
  const auto result = w.write(calls, base, payload());
  const auto log = ::testing::PrintToString(calls.calls());

  if (f.fatal_errno != 0) {
    EXPECT_FALSE(result.error.empty()) << "a failure was reported as success\n" << log;
    if (w.tells_errno) {
      EXPECT_THAT(result.error, HasSubstr(platform::os_error(f.fatal_errno)));
    }
    EXPECT_THAT(files_under(base), ::testing::IsEmpty()) << "a half-written or temporary file stayed\n" << log;
    return;
  }
  ASSERT_TRUE(result.error.empty()) << result.error << "\n" << log;
  EXPECT_EQ(updater::testing::read_file(result.file), payload()) << log;
  EXPECT_THAT(files_under(base), ::testing::ElementsAre(result.file)) << "a temporary file stayed\n" << log;
  // On the disk before it takes its name, and the name on the disk after.
  const auto lines = calls.calls();
  const auto renamed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("rename ") && line.ends_with(" " + result.file.string());
  });
  ASSERT_NE(renamed, lines.end()) << "never renamed into place\n" << log;
  const auto temporary = renamed->substr(7, renamed->size() - 8 - result.file.string().size());
  EXPECT_NE(std::find(lines.begin(), renamed, "sync " + temporary), renamed) << "not synced before the rename\n" << log;
  EXPECT_NE(std::find(renamed, lines.end(), "sync " + result.file.parent_path().string()), lines.end())
      << "the folder was not synced after the rename\n"
      << log;
}

auto all_rows() -> std::vector<row> {
  std::vector<row> rows;
  for (const auto& w : writers())
    for (const auto& f : faults()) rows.push_back({w, f});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(each_writer_and_fault, file_writes, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<row>& info) {
                           return info.param.w.name + "_" + info.param.f.name;
                         });

}  // namespace
}  // namespace dorvan::services
