/*
 * Holds a process still through ptrace and copies out its state. attach_process builds a reader
 * and runs seize_all once, which fills m_threads; register reads then rely on those threads being
 * stopped, and the destructor detaches the same list. Memory and /proc texts go by process id
 * instead. The kernel ties a traced thread to the thread that seized it, so registers and
 * destruction belong on the attaching thread.
 */
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/os_error.h"
#include "platform/process_reader.h"

namespace dorvan::platform {
namespace {

// Callers pass errno by value, so the string work here cannot change it first.
auto failure(const char* what, int code) -> std::string {
  return std::string(what) + ": " + os_error(code);
}

// A task directory that cannot be opened gives an empty set, not an exception.
auto task_ids(pid_t pid) -> std::set<pid_t> {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto name = entry.path().filename().string();
    char* end = nullptr;
    const long id = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0' && id > 0) ids.insert(static_cast<pid_t>(id));
  }
  return ids;
}

class linux_process_reader final : public process_reader {
 public:
  explicit linux_process_reader(pid_t pid) : m_pid(pid) {}
  // A copy would detach the same threads a second time.
  linux_process_reader(const linux_process_reader&) = delete;
  auto operator=(const linux_process_reader&) -> linux_process_reader& = delete;
  ~linux_process_reader() override {
    for (const pid_t tid : m_threads) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }

  // Threads can start while others are being seized, so the task list is
  // read again until a pass finds nothing new.
  auto seize_all() -> std::expected<void, std::string> {
    std::set<pid_t> held;
    // If thread 11 starts 12 before it stops, the next pass seizes 12 and the one after finds
    // nothing new; 16 bounds the loop.
    for (int pass = 0; pass < 16; ++pass) {
      bool found = false;
      for (const pid_t tid : task_ids(m_pid)) {
        if (held.contains(tid)) continue;
        found = true;
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
          if (errno == ESRCH) continue;  // the thread has just ended
          return std::unexpected(failure("cannot seize the thread", errno));
        }
        held.insert(tid);
        // Recorded before the interrupt, so the destructor covers this thread even if a later one
        // fails.
        m_threads.push_back(tid);
        // Seizing leaves the thread running; the interrupt stops it and waitpid returns once it
        // has.
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) continue;
        int status = 0;
        while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
        }
      }
      if (!found) break;
    }
    if (m_threads.empty()) return std::unexpected(failure("no thread of the process could be held", ESRCH));
    std::sort(m_threads.begin(), m_threads.end());
    // The thread whose id is the process id comes first, as readers expect.
    auto main = std::find(m_threads.begin(), m_threads.end(), m_pid);
    // With process 50, ids 7, 50, 60 become 50, 7, 60.
    if (main != m_threads.end()) std::rotate(m_threads.begin(), main, main + 1);
    return {};
  }

  auto pid() const -> pid_t override { return m_pid; }
  auto threads() const -> const std::vector<pid_t>& override { return m_threads; }

  auto registers(pid_t tid) -> std::optional<cpu_context> override {
    cpu_context context;
    iovec gp{&context.regs, sizeof context.regs};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &gp) != 0) return std::nullopt;
    iovec fp{&context.fpregs, sizeof context.fpregs};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRFPREG), &fp) != 0) {
      // Refused floating-point registers read as zeros; the general ones are still returned.
      std::memset(&context.fpregs, 0, sizeof context.fpregs);
    }
    return context;
  }

  auto read(std::uint64_t address, std::span<std::byte> out) -> std::size_t override {
    std::size_t done = 0;
    while (done < out.size()) {
      iovec local{out.data() + done, out.size() - done};
      iovec remote{reinterpret_cast<void*>(address + done), out.size() - done};
      const ssize_t n = process_vm_readv(m_pid, &local, 1, &remote, 1, 0);
      // Asked for 8192 bytes with only the first 4096 mapped, the first call copies 4096, the next
      // fails, and 4096 is returned.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  auto proc_file(const std::string& name) -> std::string override {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  pid_t m_pid;
  std::vector<pid_t> m_threads;
};

}  // namespace

auto attach_process(pid_t pid) -> std::expected<std::unique_ptr<process_reader>, std::string> {
  auto reader = std::make_unique<linux_process_reader>(pid);
  // Returning here destroys the reader, which lets go of threads already held.
  if (auto ok = reader->seize_all(); !ok) return std::unexpected(ok.error());
  return reader;
}

}  // namespace dorvan::platform
