#include "services/reporting/outbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace dorvan::services::reporting {
namespace {

class outbox_test : public ::testing::Test {
 protected:
  // Not made yet: the code under test makes it.
  void SetUp() override { m_dir = m_root.path / "outbox"; }
  test_support::temp_folder m_root{"outbox"};
  std::filesystem::path m_dir;
};

TEST_F(outbox_test, keeps_the_newest_thirty_and_nothing_older_than_thirty_days) {
  outbox box(m_dir);
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(box.store("{}\n{\"type\":\"event\"}\n{\"n\":" + std::to_string(i) + "}\n"));
  auto entries = box.entries();
  ASSERT_EQ(entries.size(), outbox::k_max_entries);
  std::ifstream first(entries.front());
  std::string text((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("{\"n\":5}"), std::string::npos) << "the oldest five were dropped";
  EXPECT_EQ(std::filesystem::status(m_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(entries.front()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An entry stamped 31 days ago, and a stray file without a stamp, go.
  const auto old_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (std::chrono::system_clock::now() - std::chrono::hours(24 * 31)).time_since_epoch())
                          .count();
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-00001-0001.envelope", static_cast<long long>(old_ms));
  std::ofstream(m_dir / name) << "{}\n";
  std::ofstream(m_dir / "junk.envelope") << "{}\n";
  std::filesystem::remove(entries.back());
  entries = box.entries();
  EXPECT_EQ(entries.size(), outbox::k_max_entries - 1);
  EXPECT_FALSE(std::filesystem::exists(m_dir / name));
  EXPECT_FALSE(std::filesystem::exists(m_dir / "junk.envelope"));
  for (const auto& e : std::filesystem::directory_iterator(m_dir))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

auto stamp_ms(std::chrono::system_clock::time_point t) -> long long {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

auto entry_named(long long ms) -> std::string {
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-00001-0001.envelope", ms);
  return name;
}

auto names_in(const std::filesystem::path& dir) -> std::vector<std::string> {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a process left when it ended halfway: a claimed entry goes back in
// line (not one whose process still runs), a stale temporary file goes (not
// a fresh one, which may still be written), and an entry from before the
// clock went back is stamped anew so that it ages like the others.
TEST_F(outbox_test, leftovers_of_ended_processes_are_put_right) {
  std::filesystem::create_directories(m_dir);
  const pid_t dead = test_support::ended_process_id();
  const auto now = std::chrono::system_clock::now();
  const auto claimed_by_dead = entry_named(stamp_ms(now - std::chrono::hours(2)));
  const auto claimed_by_live = entry_named(stamp_ms(now - std::chrono::hours(1)));
  std::ofstream(m_dir / (".sending-" + std::to_string(dead) + "-" + claimed_by_dead)) << "{}\n";
  std::ofstream(m_dir / (".sending-" + std::to_string(::getpid()) + "-" + claimed_by_live)) << "{}\n";
  std::ofstream(m_dir / ".stale.envelope.tmp") << "{";
  std::filesystem::last_write_time(m_dir / ".stale.envelope.tmp",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  std::ofstream(m_dir / ".fresh.envelope.tmp") << "{";
  const auto future = entry_named(stamp_ms(now + std::chrono::hours(24 * 365)));
  std::ofstream(m_dir / future) << "{}\n";

  outbox box(m_dir);
  const auto entries = box.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].filename(), claimed_by_dead);
  // The future entry is now stamped within this test's time.
  const auto restamped = entries[1].filename().string();
  EXPECT_NE(restamped, future);
  const auto stamp = std::stoll(restamped.substr(0, 16));
  EXPECT_GE(stamp, stamp_ms(now));
  EXPECT_LE(stamp, stamp_ms(std::chrono::system_clock::now()));
  EXPECT_EQ(names_in(m_dir), (std::vector<std::string>{".fresh.envelope.tmp",
                                                       ".sending-" + std::to_string(::getpid()) + "-" + claimed_by_live,
                                                       claimed_by_dead, restamped}));
}

TEST_F(outbox_test, keeps_at_most_sixty_four_mebibytes_dropping_the_oldest) {
  outbox box(m_dir);
  const std::string big(20 * 1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(box.store("{}\n{\"type\":\"attachment\",\"n\":" + std::to_string(i) + "}\n" + big + "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct stamps
  }
  const auto entries = box.entries();
  ASSERT_EQ(entries.size(), 3u);  // 3 x 20 MiB fit, 4 do not
  std::ifstream first(entries.front());
  std::string head(64, '\0');
  first.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_NE(head.find("\"n\":2"), std::string::npos) << "the oldest two went";
  // One that alone exceeds the cap is not kept, and the others stay.
  EXPECT_FALSE(box.store(std::string(outbox::k_max_bytes + 1, 'y')));
  EXPECT_EQ(box.entries().size(), 3u);
}

}  // namespace
}  // namespace dorvan::services::reporting
