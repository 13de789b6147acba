// The system's file, disk and entropy layers stay usable while the program
// ends: the reporting transport's thread may still write its outbox after
// the program's static objects are gone (a report stuck in its request at
// exit).

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/disk.h"
#include "platform/entropy.h"
#include "platform/file.h"
#include "tests/support/child_process.h"

namespace dorvan::platform {
namespace {

void use_every_layer() {
  auto& calls = system_file_calls();
  auto fd = calls.open("/dev/null", O_WRONLY, 0);
  if (!fd || !write_all(calls, *fd, std::string_view("late")) || !calls.close(*fd)) std::_Exit(3);
  if (!system_disk().free_space("/")) std::_Exit(4);
  std::array<std::byte, 8> bytes{};
  system_entropy().fill(bytes);
}

TEST(system_layers, outlive_the_programs_static_objects) {
  test_support::forked_child child([](int) -> int {
    // Registered before the layers exist, so it runs after anything they
    // registered for the program's end.
    std::atexit(use_every_layer);
    use_every_layer();
    std::exit(0);
  });
  const int status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dorvan::platform
