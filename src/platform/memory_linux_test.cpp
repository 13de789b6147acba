#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/memory.h"

namespace dorvan::platform {
namespace {

// The process's resident memory in KiB.
auto resident_kib() -> long {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// After a large block was freed, a second one of the same size freed again
// leaves nothing behind; without the fixed threshold the allocator keeps
// the second in its heap.
TEST(large_blocks, go_back_even_after_a_large_block_was_freed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  ASSERT_TRUE(keep_large_blocks_apart());
  constexpr std::size_t size = 20 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    const long before = resident_kib();
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < size; i += 4096) block[i] = 1;
    // Kept from being optimised away.
    std::printf("%d", block[size / 2] - 1);
    std::free(block);
    EXPECT_LT(resident_kib() - before, 1024) << "round " << round;
  }
}

}  // namespace
}  // namespace dorvan::platform
