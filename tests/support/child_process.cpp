/*
 * Starts children by fork or posix_spawnp, reads what they write through a pipe and reaps them
 * with waitpid. A forked child is reaped once: both waits set the same flag, and from then on its
 * process id is neither signalled nor waited for, as the system may have given the number to
 * another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace dorvan::test_support {
namespace {

auto read_into(int fd, std::string& out, std::size_t limit) -> void {
  char buf[4096];
  while (out.size() < limit) {
    // Asks for no more than the limit leaves, so later bytes stay in the pipe: with a limit of
    // 5000, a first read of 4096 leaves 904.
    const auto n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

forked_child::forked_child(const std::function<int(int out)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
  m_pid = ::fork();
  if (m_pid < 0) {
    // close may overwrite errno, so the error of fork is kept first.
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(error, std::system_category(), "fork");
  }
  if (m_pid == 0) {
    ::close(fds[0]);
    int code = 125;
    try {
      code = body(fds[1]);
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  // The parent's writing end is closed by now; while it stayed open, a read to the end would never
  // finish.
  m_out = fds[0];
}

forked_child::~forked_child() {
  if (!m_reaped) {
    ::kill(m_pid, SIGKILL);
    wait();
  }
  if (m_out >= 0) ::close(m_out);
}

auto forked_child::read_all() -> std::string {
  std::string out;
  read_into(m_out, out, std::string::npos);
  return out;
}

auto forked_child::read_some(std::size_t size) -> std::string {
  std::string out;
  read_into(m_out, out, size);
  return out;
}

auto forked_child::wait() -> int {
  while (!m_reaped) {
    // Only an interrupted wait is repeated. Any other error also counts as reaped, or the loop
    // would never end.
    if (::waitpid(m_pid, &m_status, 0) == m_pid || errno != EINTR) m_reaped = true;
  }
  return m_status;
}

auto forked_child::wait(std::chrono::milliseconds limit) -> int {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!m_reaped) {
    const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid || (r < 0 && errno != EINTR)) {
      m_reaped = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(m_pid, SIGKILL);
      return wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return m_status;
}

void forked_child::kill(int signal) {
  if (!m_reaped) ::kill(m_pid, signal);
}

auto ended_process_id() -> pid_t {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
  if (pid == 0) ::_exit(0);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

auto run_program(const std::vector<std::string>& args, std::string* output) -> int {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // argv takes writable pointers, so they point into this copy, which must live until the spawn
  // returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  // Read before waiting: a program that fills the pipe would otherwise block and never exit.
  read_into(fds[0], out, std::string::npos);
  ::close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

auto shell_word(const std::filesystem::path& text) -> std::string {
  std::string out = "'";
  // Each quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace dorvan::test_support
