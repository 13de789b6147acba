#pragma once
// Child processes for tests: a forked child that runs a function, a program
// run to its end, and the id of a process that has ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dorvan::test_support {

// A forked child that runs `body` and ends with `_exit` of what it returns
// (125 when it throws), so nothing of the test process's exit runs in it.
// `body` gets the writing end of a pipe (close-on-exec) whose reading end
// this object holds. A child that still runs when the object goes is killed
// and reaped.
class forked_child {
 public:
  explicit forked_child(const std::function<int(int out)>& body);
  ~forked_child();
  forked_child(const forked_child&) = delete;
  forked_child& operator=(const forked_child&) = delete;

  auto pid() const -> pid_t { return m_pid; }
  // Everything the child (and whoever inherited the pipe) wrote, until the
  // last writer closed it.
  auto read_all() -> std::string;
  // Reads exactly `size` bytes; fewer when the pipe closes first.
  auto read_some(std::size_t size) -> std::string;
  // Waits for the child to end; its wait status.
  auto wait() -> int;
  // The same, but kills the child with SIGKILL once `limit` has passed.
  auto wait(std::chrono::milliseconds limit) -> int;
  void kill(int signal);

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
  int m_status = 0;
};

// The id of a child that has ended and been reaped: no process holds it
// (until the system gives the number out again).
auto ended_process_id() -> pid_t;

// Runs a program found on PATH and waits for it; its exit code, or -1 when
// it did not run or ended by a signal. Its standard output goes to `output`
// when given.
auto run_program(const std::vector<std::string>& args, std::string* output = nullptr) -> int;

// A path (or any text) as one word of a shell command line: in single
// quotes, with the quotes it holds escaped.
auto shell_word(const std::filesystem::path& text) -> std::string;

}  // namespace dorvan::test_support
