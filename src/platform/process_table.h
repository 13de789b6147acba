#pragma once
// The system's process table, as far as this process needs it to see what it
// started end: who is whose child, which program a child runs, and the one
// signal that ends a process. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dorvan::platform {

struct process_entry {
  pid_t pid = 0;
  pid_t parent = 0;
  // When the process started (clock ticks after boot): with the pid, it tells
  // a process from a later one that was given the same pid.
  std::uint64_t started = 0;
  // A zombie: it has ended and holds nothing but its table entry.
  bool ended = false;
};

class process_table {
 public:
  virtual ~process_table() = default;
  virtual auto self() const -> pid_t = 0;
  // Every process that could be read at this moment.
  virtual auto list() const -> std::vector<process_entry> = 0;
  // The file name of the executable `pid` runs ("bwrap"); empty when it
  // cannot be read (the process is gone or has ended).
  virtual auto program(pid_t pid) const -> std::string = 0;
  // Ends `pid` at once (SIGKILL); a process that is gone already is no error.
  virtual void kill(pid_t pid) = 0;
};

auto make_system_process_table() -> std::unique_ptr<process_table>;

}  // namespace dorvan::platform
