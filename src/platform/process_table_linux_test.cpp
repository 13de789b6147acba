#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process_table.h"
#include "tests/support/temp_folder.h"

namespace dorvan::platform {
namespace {

auto find(const std::vector<process_entry>& all, pid_t pid) -> const process_entry* {
  for (const auto& p : all) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// A child whose executable's name holds a space and parentheses, as the
// process table's line does (the line is read after its last parenthesis).
TEST(process_table_linux, lists_a_child_with_its_program_and_kills_it) {
  test_support::temp_folder folder("process-table");
  const auto program = folder.path / "odd ) name (x";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", nullptr);
    _exit(127);
  }
  auto table = make_system_process_table();
  EXPECT_EQ(table->self(), getpid());
  // Until the exec is done the child still runs our program.
  for (int i = 0; i < 200 && table->program(child) != program.filename().string(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(table->program(child), "odd ) name (x");
  const auto all = table->list();
  const auto* entry = find(all, child);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->parent, getpid());
  EXPECT_FALSE(entry->ended);
  const auto* self = find(all, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_GT(entry->started, 0u);
  EXPECT_GE(entry->started, self->started);

  table->kill(child);
  // Killed and not yet reaped: a zombie, listed as ended, with no program.
  const process_entry* zombie = nullptr;
  std::vector<process_entry> later;
  for (int i = 0; i < 200; ++i) {
    later = table->list();
    zombie = find(later, child);
    if (zombie != nullptr && zombie->ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(zombie, nullptr);
  EXPECT_TRUE(zombie->ended);
  EXPECT_EQ(table->program(child), "");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(find(table->list(), child), nullptr);
  table->kill(child);  // gone: no error, nothing else hit
}

}  // namespace
}  // namespace dorvan::platform
