#pragma once
// Reads another process of the same user while its threads are held stopped:
// the thread list, each thread's registers, memory and the /proc files that
// describe it. The crash-reporter process uses it to write a dump of the
// application after a crash. One reader per process; not thread-safe.

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dorvan::platform {

// The registers of one thread as the kernel hands them out.
struct cpu_context {
#if defined(__x86_64__)
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
#elif defined(__aarch64__)
  user_regs_struct regs{};
  user_fpsimd_struct fpregs{};
#endif
};

class process_reader {
 public:
  virtual ~process_reader() = default;
  virtual auto pid() const -> pid_t = 0;
  // The process's threads, each held stopped until the reader is destroyed.
  virtual auto threads() const -> const std::vector<pid_t>& = 0;
  // One stopped thread's registers; nothing when the kernel refuses them.
  virtual auto registers(pid_t tid) -> std::optional<cpu_context> = 0;
  // Copies memory from `address` into `out`; returns how many bytes were
  // readable from the start of the range (0 when none).
  virtual auto read(std::uint64_t address, std::span<std::byte> out) -> std::size_t = 0;
  // The text of /proc/<pid>/<name> ("maps", "auxv", "status", "cmdline");
  // empty when it cannot be read.
  virtual auto proc_file(const std::string& name) -> std::string = 0;
};

// Stops every thread of `pid` (ptrace seize and interrupt) and reads it; the
// threads go on when the reader is destroyed. Needs ptrace permission for
// that process. Fails with the system error of the first thread that cannot
// be held.
auto attach_process(pid_t pid) -> std::expected<std::unique_ptr<process_reader>, std::string>;

}  // namespace dorvan::platform
