#include "platform/signal_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace dorvan::platform {
namespace {

constexpr std::size_t k_stack_size = 64 * 1024;

// Owns the calling thread's stack; the thread's end takes it away again.
struct thread_stack {
  void* mapping = nullptr;
  std::size_t size = 0;

  ~thread_stack() {
    if (mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, size);
  }
};

thread_local thread_stack t_stack;

}  // namespace

auto ensure_signal_stack() -> bool {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp != nullptr) return true;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = k_stack_size + page;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page stays unmapped in effect: an overflow of the signal
  // stack itself faults instead of writing over what lies below.
  mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = k_stack_size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, size);
    return false;
  }
  t_stack.mapping = mapping;
  t_stack.size = size;
  return true;
}

}  // namespace dorvan::platform
