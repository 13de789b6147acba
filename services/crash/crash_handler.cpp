#include "services/crash/crash_handler.h"

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/entropy.h"
#include "platform/os_error.h"
#include "platform/signal_stack.h"
#include "services/crash/crash_report.h"
#include "services/crash/crash_reporter.h"
#include "services/crash/crash_request.h"
#if defined(DORVAN_TEST_HOOKS)
#include "shell/task_pool.h"
#endif

extern char** environ;

namespace dorvan::services::crash {
namespace {

constexpr std::array k_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int k_answer_timeout_ms = 60'000;

// What the signal handler uses. Written before the handlers are installed
// and only read afterwards, except g_owner and g_request (owner thread only).
int g_connection = -1;
std::atomic<pid_t> g_owner{0};
std::atomic<bool> g_installed{false};
std::array<struct sigaction, k_signals.size()> g_previous{};
crash_request g_request;

auto failure(const char* what, int code) -> std::string {
  return std::string(what) + ": " + platform::os_error(code);
}

auto current_tid() -> pid_t {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void fill_context(platform::cpu_context& out, const void* raw) {
  const auto* uc = static_cast<const ucontext_t*>(raw);
  if (uc == nullptr) return;
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  auto& r = out.regs;
  r.r8 = static_cast<unsigned long long>(g[REG_R8]);
  r.r9 = static_cast<unsigned long long>(g[REG_R9]);
  r.r10 = static_cast<unsigned long long>(g[REG_R10]);
  r.r11 = static_cast<unsigned long long>(g[REG_R11]);
  r.r12 = static_cast<unsigned long long>(g[REG_R12]);
  r.r13 = static_cast<unsigned long long>(g[REG_R13]);
  r.r14 = static_cast<unsigned long long>(g[REG_R14]);
  r.r15 = static_cast<unsigned long long>(g[REG_R15]);
  r.rdi = static_cast<unsigned long long>(g[REG_RDI]);
  r.rsi = static_cast<unsigned long long>(g[REG_RSI]);
  r.rbp = static_cast<unsigned long long>(g[REG_RBP]);
  r.rbx = static_cast<unsigned long long>(g[REG_RBX]);
  r.rdx = static_cast<unsigned long long>(g[REG_RDX]);
  r.rax = static_cast<unsigned long long>(g[REG_RAX]);
  r.rcx = static_cast<unsigned long long>(g[REG_RCX]);
  r.rsp = static_cast<unsigned long long>(g[REG_RSP]);
  r.rip = static_cast<unsigned long long>(g[REG_RIP]);
  r.eflags = static_cast<unsigned long long>(g[REG_EFL]);
  r.cs = static_cast<unsigned long long>(g[REG_CSGSFS]) & 0xffff;
  if (uc->uc_mcontext.fpregs != nullptr) std::memcpy(&out.fpregs, uc->uc_mcontext.fpregs, sizeof out.fpregs);
#elif defined(__aarch64__)
  std::memcpy(out.regs.regs, uc->uc_mcontext.regs, sizeof out.regs.regs);
  out.regs.sp = uc->uc_mcontext.sp;
  out.regs.pc = uc->uc_mcontext.pc;
  out.regs.pstate = uc->uc_mcontext.pstate;
#endif
}

// Puts the handler that was there before ours back for `signo` (the
// default when it was ignored, so the crash is not swallowed).
void restore_previous(int signo) {
  for (std::size_t i = 0; i < k_signals.size(); ++i) {
    if (k_signals[i] != signo) continue;
    struct sigaction action = g_previous[i];
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) action.sa_handler = SIG_DFL;
    sigaction(signo, &action, nullptr);
  }
}

// Async-signal-safe from here to the end of the handler: system calls on
// memory prepared in advance, nothing that allocates or locks.
void request_dump(int signo, const siginfo_t* info, const void* context, pid_t tid) {
  crash_request& r = g_request;
  r = crash_request{};
  r.pid = static_cast<std::int32_t>(syscall(SYS_getpid));
  r.tid = tid;
  r.signo = signo;
  if (info != nullptr) {
    r.code = info->si_code;
    r.error = info->si_errno;
    r.fault_address = reinterpret_cast<std::uint64_t>(info->si_addr);
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  r.fault_time_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  clock_gettime(CLOCK_REALTIME, &now);
  r.fault_wall_time_ns =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
  fill_context(r.context, context);

  const auto* bytes = reinterpret_cast<const char*>(&r);
  std::size_t sent = 0;
  while (sent < sizeof r) {
    const ssize_t n = send(g_connection, bytes + sent, sizeof r - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // The reporter answers once the dump is written (or it has given up).
  pollfd answer{g_connection, POLLIN, 0};
  for (;;) {
    const int ready = poll(&answer, 1, k_answer_timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char byte = 0;
    const ssize_t n = read(g_connection, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// How long a thread that crashed while another handled a crash waits, once
// that handling is over, before it handles its own: the process normally ends
// with the first crash well within this.
constexpr timespec k_after_other_crash{1, 0};

void sleep_in_handler(timespec duration) {
  while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
  }
}

void on_crash(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const pid_t tid = current_tid();
  bool owner = false;
  for (;;) {
    pid_t expected = 0;
    if (g_owner.compare_exchange_strong(expected, tid)) {
      owner = true;
      break;
    }
    // A crash inside our own handling: no second attempt.
    if (expected == tid) break;
    // Another thread is taking the dump and will normally end the process;
    // this thread stays where it is, so the dump shows it as it was. Should
    // the process live on (a handler from before ours recovered), this
    // thread's crash is handled in turn.
    while (g_owner.load() != 0) sleep_in_handler({0, 10'000'000});
    sleep_in_handler(k_after_other_crash);
  }
  if (owner) request_dump(signo, info, context, tid);
  restore_previous(signo);
  // A fault the processor raised happens again when the handler returns, so
  // the handler before ours sees it with its own signal information. Other
  // signals (sent, abort, a breakpoint) are sent again: blocked while their
  // handler runs, they take their course as soon as it returns.
  const bool refaults = info != nullptr && info->si_code > 0 && info->si_code != SI_KERNEL &&
                        (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE);
  if (!refaults) syscall(SYS_tgkill, syscall(SYS_getpid), tid, signo);
  // The signal returns: should the process survive it, the next crash, on
  // any thread, is handled as the first was.
  if (owner) g_owner.store(0);
  errno = saved_errno;
}

auto make_uuid() -> std::string {
  std::array<unsigned char, 16> b{};
  platform::system_entropy().fill(std::as_writable_bytes(std::span(b)));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

auto own_executable() -> std::expected<std::string, std::string> {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return std::unexpected(failure("cannot find the executable", errno));
  return std::string(path.data(), static_cast<std::size_t>(n));
}

// Stops and reaps a reporter that could not be used.
void discard_reporter(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Connects to the reporter's socket at `path`. When `own_listener` this
// process made the socket itself and handed it to the reporter: the
// connection waits in its queue until the reporter accepts, and its peer is
// this process. Otherwise the reporter makes it: tried until it listens,
// giving up when the reporter has ended or after five seconds.
auto connect_reporter(const std::filesystem::path& path, pid_t reporter, bool own_listener)
    -> std::expected<int, std::string> {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected("the socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const pid_t listener = own_listener ? getpid() : reporter;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(failure("cannot open a socket", errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Whoever listens there must be who made the socket.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == listener) return fd;
      close(fd);
      return std::unexpected("another process listens on the crash reporter's socket");
    }
    const int error = errno;
    close(fd);
    if (own_listener || (error != ENOENT && error != ECONNREFUSED && error != EINTR)) {
      return std::unexpected(failure("cannot reach the crash reporter", error));
    }
    if (waitpid(reporter, nullptr, WNOHANG) == reporter) return std::unexpected("the crash reporter has ended");
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the crash reporter does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

#if defined(DORVAN_TEST_HOOKS)
// Test builds only: DORVAN_TEST_CRASH_AFTER_MS crashes the application that
// many milliseconds after start-up, on a thread of its own, and
// DORVAN_TEST_CRASH_WHEN_FILE once the named file exists. DORVAN_TEST_CRASH_KIND
// says how: "segv" (the default) writes to an unmapped address on that
// thread; "overflow-task-pool" runs a task that recurses until its stack runs
// out on a thread of the shell's task pool; "overflow-main" does so on the
// main thread, which waits for the file right after the crash handler is
// installed (before the shell starts).
void probe_crash_trigger() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(
      stderr, "probe: crash-trigger %llu\n",
      static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(now.tv_nsec));
  std::fflush(stderr);
}

[[gnu::noinline]] void dorvan_test_crash_now() {
  probe_crash_trigger();
  static volatile std::uintptr_t bad_address = 0x10;
  *reinterpret_cast<volatile int*>(bad_address) = 1;
}

// Never equal to a depth reached, but the compiler cannot know that.
volatile int g_overflow_stop = -1;
volatile int g_overflow_depth = 0;

// Recurses until the stack runs out; no arguments, so that a debugger names
// each frame plainly.
[[gnu::noinline]] void dorvan_test_overflow() {
  volatile char frame[1024];
  g_overflow_depth = g_overflow_depth + 1;
  frame[0] = static_cast<char>(g_overflow_depth);
  if (g_overflow_depth == g_overflow_stop) return;
  dorvan_test_overflow();
  frame[1] = frame[0];  // keeps the call from becoming a jump
}

auto test_crash_kind() -> std::string_view {
  const char* kind = std::getenv("DORVAN_TEST_CRASH_KIND");
  return kind != nullptr ? kind : "segv";
}

void wait_for_file(const std::string& file) {
  while (::access(file.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void crash_as_told() {
  if (test_crash_kind() == "overflow-task-pool") {
    // A pool that lives on: the process ends in its task.
    static auto* pool = new shell::task_pool(1);
    pool->spawn([] {
      probe_crash_trigger();
      dorvan_test_overflow();
    });
    return;
  }
  dorvan_test_crash_now();
}

void arm_test_crash() {
  if (test_crash_kind() == "overflow-main") return;  // see crash_main_thread_if_told
  // DORVAN_TEST_CRASH_WHEN_FILE waits for a file that the test makes once it
  // has seen what it needs (the window, the reporter), so that a slow start on
  // a busy machine cannot move the crash before them.
  if (const char* when = std::getenv("DORVAN_TEST_CRASH_WHEN_FILE"); when != nullptr && *when != '\0') {
    std::thread([file = std::string(when)] {
      platform::ensure_signal_stack();
      wait_for_file(file);
      crash_as_told();
    }).detach();
    return;
  }
  const char* after = std::getenv("DORVAN_TEST_CRASH_AFTER_MS");
  if (after == nullptr || *after == '\0') return;
  const long ms = std::strtol(after, nullptr, 10);
  std::thread([ms] {
    platform::ensure_signal_stack();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    crash_as_told();
  }).detach();
}

void crash_main_thread_if_told() {
  const char* when = std::getenv("DORVAN_TEST_CRASH_WHEN_FILE");
  if (test_crash_kind() != "overflow-main" || when == nullptr || *when == '\0') return;
  wait_for_file(when);
  probe_crash_trigger();
  dorvan_test_overflow();
}
#else
void arm_test_crash() {}
void crash_main_thread_if_told() {}
#endif

}  // namespace

auto crash_handler_busy() -> bool {
  return g_owner.load() != 0;
}

auto handler_handle::operator=(handler_handle&& other) noexcept -> handler_handle& {
  if (this != &other) {
    this->~handler_handle();
    m_reporter = other.m_reporter;
    other.m_reporter = 0;
  }
  return *this;
}

handler_handle::~handler_handle() {
  if (m_reporter == 0 || !g_installed.exchange(false)) return;
  for (std::size_t i = 0; i < k_signals.size(); ++i) sigaction(k_signals[i], &g_previous[i], nullptr);
  close(g_connection);
  g_connection = -1;
}

auto install_crash_handler(int connection, pid_t reporter) -> std::expected<handler_handle, std::string> {
  if (g_installed.exchange(true)) return std::unexpected("the crash handler is already installed");
  // Yama's ptrace rules let only ancestors trace a process unless it names
  // its tracer; the reporter is a child.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(reporter), 0, 0, 0);
  g_connection = connection;
  // A stack of its own for the handler, so that a stack overflow on this
  // thread can still be reported; the other threads of the application make
  // theirs when they start.
  platform::ensure_signal_stack();
  for (std::size_t i = 0; i < k_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(k_signals[i], &action, &g_previous[i]);
  }
  return handler_handle(reporter);
}

auto start_crash_handler(const std::shared_ptr<client>& c, const crash_handler_options& options)
    -> std::expected<handler_handle, std::string> {
  if (auto socket_path = crash_reporter_socket(options.arguments)) {
    const pid_t application = follow_application();
    std::exit(run_crash_reporter(c, *socket_path, options.dump_dir, application));
  }

  // Armed whether or not capture starts, so that a test can crash the
  // application without it too.
  arm_test_crash();
  const auto executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  const auto path = temporary_folder() / ("temp-socket-" + make_uuid());
  const std::string argument = std::string(k_crash_reporter_argument) + "=" + path.native();
  std::array<char*, 3> argv{const_cast<char*>(executable->c_str()), const_cast<char*>(argument.c_str()), nullptr};
  // The environment, and this process named as the reporter's application
  // (follow_application, crash_reporter.h).
  const std::string named = std::string(k_application_variable) + "=" + std::to_string(getpid());
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(std::string(k_application_variable) + "=")) env.push_back(*entry);
  }
  env.push_back(const_cast<char*>(named.c_str()));
  env.push_back(nullptr);
  // The socket listens before the reporter starts, and the reporter takes
  // it over: the start does not wait for the reporter to load. Should it not
  // listen here, the reporter makes it itself.
  const auto listener = listen_at(path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (listener) posix_spawn_file_actions_adddup2(&actions, *listener, k_inherited_listener_fd);
  pid_t reporter = 0;
  const int rc = posix_spawn(&reporter, executable->c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (listener) {
      close(*listener);
      unlink(path.c_str());
    }
    return std::unexpected(failure("cannot start the crash reporter", rc));
  }
  auto connection = connect_reporter(path, reporter, listener.has_value());
  if (listener) close(*listener);
  if (!connection) {
    discard_reporter(reporter);
    if (listener) unlink(path.c_str());
    return std::unexpected(connection.error());
  }
  auto handle = install_crash_handler(*connection, reporter);
  if (!handle) {
    close(*connection);
    discard_reporter(reporter);
    return handle;
  }
  crash_main_thread_if_told();
  return handle;
}

}  // namespace dorvan::services::crash
