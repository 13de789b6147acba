// Crash capture across processes: this test program forks an "application"
// that starts native capture (which starts this same program again as its
// crash reporter) and then crashes in one of several ways. The test reads the
// dump the reporter wrote, and checks that the application died of its
// signal and that the reporter ended with status 0 after it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/signal_stack.h"
#include "services/crash/crash_handler.h"
#include "services/crash/crash_report.h"
#include "services/crash/crash_reporter.h"
#include "services/crash/minidump_writer.h"
#include "services/reporting/client.h"
#include "services/reporting/envelope.h"
#include "shell/task_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace crash = dorvan::services::crash;
namespace reporting = dorvan::services::reporting;
namespace test_support = dorvan::test_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* k_dump_dir_variable = "DORVAN_TEST_CRASH_DUMP_DIR";
constexpr const char* k_outbox_variable = "DORVAN_TEST_CRASH_OUTBOX";

auto tid() -> pid_t {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void send_number(int fd, long value) {
  const auto line = std::to_string(value) + "\n";
  (void)!write(fd, line.data(), line.size());
}

[[gnu::noinline]] void crash_on_main_thread() {
  static volatile std::uintptr_t bad_address = 0x10;
  *reinterpret_cast<volatile int*>(bad_address) = 1;
  asm volatile("");
}

[[gnu::noinline]] void crash_on_other_thread() {
  static volatile std::uintptr_t bad_address = 0x20;
  *reinterpret_cast<volatile int*>(bad_address) = 1;
  asm volatile("");
}

// Never equal to a depth reached, but the compiler cannot know that.
volatile int g_overflow_stop = -1;

[[gnu::noinline]] auto overflow_stack(int depth) -> int {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == g_overflow_stop) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

[[gnu::noinline]] void crash_while_handling() {
  static volatile std::uintptr_t bad_address = 0x30;
  *reinterpret_cast<volatile int*>(bad_address) = 1;
  asm volatile("");
}

// What the reporter wrote and how both processes ended.
struct crash_run {
  int app_status = 0;
  int reporter_status = -1;
  std::vector<long> numbers;  // reporter pid first, then what the scenario sent
  std::vector<fs::path> dumps;
};

// The parts of a minidump the tests look at, read straight from the bytes.
struct dump_summary {
  bool valid = false;
  std::uint32_t crash_tid = 0;
  std::uint32_t signo = 0;
  std::uint32_t code = 0;
  std::uint64_t address = 0;
  std::vector<std::uint32_t> tids;
  std::vector<std::uint32_t> stack_sizes;
  std::uint32_t modules = 0;
  std::vector<std::uint32_t> stream_types;
};

template <typename T>
auto at(const std::string& bytes, std::size_t offset) -> T {
  T value{};
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

auto summarize(const std::string& bytes) -> dump_summary {
  dump_summary s;
  if (bytes.size() < 32 || at<std::uint32_t>(bytes, 0) != 0x504d444d) return s;
  const auto count = at<std::uint32_t>(bytes, 8);
  const auto directory = at<std::uint32_t>(bytes, 12);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = directory + i * 12;
    const auto type = at<std::uint32_t>(bytes, entry);
    const auto rva = at<std::uint32_t>(bytes, entry + 8);
    s.stream_types.push_back(type);
    if (type == 6) {
      s.crash_tid = at<std::uint32_t>(bytes, rva);
      s.signo = at<std::uint32_t>(bytes, rva + 8);
      s.code = at<std::uint32_t>(bytes, rva + 12);
      s.address = at<std::uint64_t>(bytes, rva + 24);
    } else if (type == 3) {
      const auto threads = at<std::uint32_t>(bytes, rva);
      for (std::uint32_t t = 0; t < threads; ++t) {
        const auto thread = rva + 4 + t * 48;
        s.tids.push_back(at<std::uint32_t>(bytes, thread));
        s.stack_sizes.push_back(at<std::uint32_t>(bytes, thread + 32));
      }
    } else if (type == 4) {
      s.modules = at<std::uint32_t>(bytes, rva);
    }
  }
  s.valid = true;
  return s;
}

auto read_file(const fs::path& path) -> std::string {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans come to this process, so the reporter's exit status can be
    // read after its application has died.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  }

  // Forks an application that starts native capture and then runs
  // `scenario`, which may send numbers to the test through the fd it gets.
  // `before` runs in the application before capture starts.
  auto run(const std::function<void(int)>& scenario, const std::string& dsn = {},
           const std::function<void(int)>& before = {}) -> crash_run {
    fs::create_directories(m_dir / "tmp");
    test_support::forked_child app([&](int out) -> int {
      setenv(k_dump_dir_variable, (m_dir / "dumps").c_str(), 1);
      setenv("TMPDIR", (m_dir / "tmp").c_str(), 1);
      if (dsn.empty()) {
        unsetenv("SENTRY_DSN");
      } else {
        setenv("SENTRY_DSN", dsn.c_str(), 1);
      }
      if (m_outbox.empty()) {
        unsetenv(k_outbox_variable);
      } else {
        setenv(k_outbox_variable, m_outbox.c_str(), 1);
      }
      if (before) before(out);
      auto client = std::make_shared<reporting::client>("dorvan-builder@test");
      auto handle = crash::start_crash_handler(client, {{}, m_dir / "dumps"});
      if (!handle) _exit(3);
      send_number(out, handle->reporter_pid());
      scenario(out);
      _exit(0);
    });
    crash_run result;
    const std::string text = app.read_all();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      result.numbers.push_back(std::stol(text.substr(start, end - start)));
    }
    result.app_status = app.wait();
    if (!result.numbers.empty()) {
      const pid_t reporter = static_cast<pid_t>(result.numbers.front());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int status = 0;
      while (waitpid(reporter, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(reporter, SIGKILL);
          waitpid(reporter, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      result.reporter_status = status;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_dir / "dumps", ec)) result.dumps.push_back(entry.path());
    // Whether the application ended before its reporter started or after,
    // the reporter's socket goes with them.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir / "tmp", ec)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    return result;
  }

  test_support::temp_folder m_root{"crash"};
  fs::path m_dir = m_root.path;
  fs::path m_outbox;  // the reporter's outbox; empty: none
};

auto died_of(int status) -> int {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
auto exited_with(int status) -> int {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CrashHandlerTest, FaultOnTheMainThread) {
  const auto result = run([](int) { crash_on_main_thread(); });
  ASSERT_GE(result.numbers.size(), 1u);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_EQ(result.dumps.size(), 1u);
  EXPECT_EQ(result.dumps[0].extension(), ".dmp");
  EXPECT_EQ(fs::status(result.dumps[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto dump = summarize(read_file(result.dumps[0]));
  ASSERT_TRUE(dump.valid);
  EXPECT_EQ(dump.signo, static_cast<std::uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.code, static_cast<std::uint32_t>(SEGV_MAPERR));
  EXPECT_EQ(dump.address, 0x10u);
  ASSERT_FALSE(dump.tids.empty());
  // The main thread comes first, and is the one that crashed.
  EXPECT_EQ(dump.crash_tid, dump.tids.front());
  EXPECT_GT(dump.stack_sizes.front(), 0u);
  EXPECT_GT(dump.modules, 3u);
  for (const std::uint32_t linux_stream : {0x47670004u, 0x47670006u, 0x47670008u, 0x47670009u}) {
    EXPECT_NE(std::find(dump.stream_types.begin(), dump.stream_types.end(), linux_stream), dump.stream_types.end());
  }
}

// Each row: a crash on another thread, or on the main thread while another
// thread runs; the dump must name the right thread and list both.
struct thread_case {
  const char* name;
  bool crash_on_other;
};

// A failing row names itself.
void PrintTo(const thread_case& c, std::ostream* os) {
  *os << c.name;
}

class CrashThreadTest : public CrashHandlerTest, public ::testing::WithParamInterface<thread_case> {};

TEST_P(CrashThreadTest, DumpNamesTheCrashingThreadAndListsTheOther) {
  const bool crash_on_other = GetParam().crash_on_other;
  const auto result = run([crash_on_other](int fd) {
    std::atomic<bool> started{false};
    std::thread other([&] {
      send_number(fd, tid());
      started = true;
      if (crash_on_other) crash_on_other_thread();
      for (;;) asm volatile("" ::: "memory");
    });
    while (!started) std::this_thread::yield();
    if (!crash_on_other) crash_on_main_thread();
    other.join();
  });
  ASSERT_EQ(result.numbers.size(), 2u);
  const auto other_tid = static_cast<std::uint32_t>(result.numbers[1]);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_EQ(result.dumps.size(), 1u);
  const auto dump = summarize(read_file(result.dumps[0]));
  ASSERT_TRUE(dump.valid);
  EXPECT_EQ(dump.crash_tid, crash_on_other ? other_tid : dump.tids.front());
  EXPECT_EQ(dump.address, crash_on_other ? 0x20u : 0x10u);
  EXPECT_NE(std::find(dump.tids.begin(), dump.tids.end(), other_tid), dump.tids.end());
  for (const auto size : dump.stack_sizes) EXPECT_GT(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, CrashThreadTest,
                         ::testing::Values(thread_case{"OtherThreadCrashes", true},
                                           thread_case{"MainThreadCrashesWhileOtherRuns", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stack overflow leaves the thread no stack to handle the signal on: the
// main thread, a thread of the shell's task pool and any other thread the
// application starts handle it on a stack of their own.
struct overflow_case {
  const char* name;
  std::function<void()> start;
};

void PrintTo(const overflow_case& c, std::ostream* os) {
  *os << c.name;
}

class StackOverflowTest : public CrashHandlerTest, public ::testing::WithParamInterface<overflow_case> {};

TEST_P(StackOverflowTest, GivesADumpOfTheOverflowedStack) {
  const auto result = run([start = GetParam().start](int) {
    start();
    for (;;) pause();
  });
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_EQ(result.dumps.size(), 1u);
  const auto dump = summarize(read_file(result.dumps[0]));
  ASSERT_TRUE(dump.valid);
  EXPECT_EQ(dump.signo, static_cast<std::uint32_t>(SIGSEGV));
  // The crashing thread's stack is there, full of the recursion.
  const auto at = std::find(dump.tids.begin(), dump.tids.end(), dump.crash_tid);
  ASSERT_NE(at, dump.tids.end());
  EXPECT_EQ(dump.stack_sizes[static_cast<std::size_t>(at - dump.tids.begin())], crash::k_stack_bytes);
}

INSTANTIATE_TEST_SUITE_P(Threads, StackOverflowTest,
                         ::testing::Values(overflow_case{"MainThread", [] { (void)overflow_stack(0); }},
                                           overflow_case{"TaskPoolThread",
                                                         [] {
                                                           static auto* pool = new dorvan::shell::task_pool(1);
                                                           pool->spawn([] { (void)overflow_stack(0); });
                                                         }},
                                           overflow_case{"ThreadThatPreparedItsStack",
                                                         [] {
                                                           std::thread([] {
                                                             dorvan::platform::ensure_signal_stack();
                                                             (void)overflow_stack(0);
                                                           }).detach();
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dump leaves the crash folder only once its report was sent or kept in
// the outbox: with the service down and an outbox that cannot be written (a
// file in its place), it stays and goes at a later start.
TEST_F(CrashHandlerTest, DumpStaysUntilItsReportIsSentOrKept) {
  std::string down;
  {
    test_support::loopback_server gone;
    down = "http://publickey@127.0.0.1:" + std::to_string(gone.port()) + "/7";
  }
  m_outbox = m_dir / "outbox";
  std::ofstream(m_outbox) << "a file where the outbox should be";
  auto result = run([](int) { crash_on_main_thread(); }, down);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  ASSERT_EQ(result.dumps.size(), 1u) << "kept: nothing else holds the report";
  const auto dump_name = result.dumps[0].filename().string();

  // A writable outbox takes the report; the dump goes.
  fs::remove(m_outbox);
  result = run([](int) { _exit(0); }, down);
  EXPECT_TRUE(result.dumps.empty());
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(m_outbox)) kept += entry.path().extension() == ".envelope";
  EXPECT_EQ(kept, 1u);

  // The service is up again: the next start sends it.
  test_support::loopback_server service;
  result = run([](int) { _exit(0); }, "http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/7");
  ASSERT_TRUE(service.wait_for(1, std::chrono::seconds(10)));
  auto envelope = reporting::parse_envelope(service.requests()[0].body);
  ASSERT_TRUE(envelope);
  bool found = false;
  for (const auto& item : envelope->items) found = found || item.header.value("filename", "") == dump_name;
  EXPECT_TRUE(found);
}

TEST_F(CrashHandlerTest, SecondCrashWhileTheFirstIsHandledGivesOneDump) {
  const auto result = run([](int fd) {
    std::thread second([fd] {
      send_number(fd, tid());
      while (!crash::crash_handler_busy()) std::this_thread::yield();
      crash_while_handling();
    });
    std::thread first([fd] {
      send_number(fd, tid());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      crash_on_other_thread();
    });
    first.join();
    second.join();
  });
  ASSERT_EQ(result.numbers.size(), 3u);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_EQ(result.dumps.size(), 1u);
  const auto dump = summarize(read_file(result.dumps[0]));
  ASSERT_TRUE(dump.valid);
  // The first crash is the one reported, whichever order the request sent
  // the two thread ids in.
  EXPECT_EQ(dump.address, 0x20u);
  EXPECT_TRUE(dump.crash_tid == result.numbers[1] || dump.crash_tid == result.numbers[2]);
}

TEST_F(CrashHandlerTest, AbortAndRaisedSignalsKeepTheirSignal) {
  for (const int signo : {SIGABRT, SIGBUS, SIGILL}) {
    SCOPED_TRACE(strsignal(signo));
    const auto result = run([signo](int) {
      if (signo == SIGABRT) std::abort();
      raise(signo);
    });
    EXPECT_EQ(died_of(result.app_status), signo);
    EXPECT_EQ(exited_with(result.reporter_status), 0);
    ASSERT_EQ(result.dumps.size(), 1u);
    const auto dump = summarize(read_file(result.dumps[0]));
    EXPECT_EQ(dump.signo, static_cast<std::uint32_t>(signo));
    fs::remove_all(m_dir / "dumps");
  }
}

TEST_F(CrashHandlerTest, ReporterEndsWithTheApplicationWithoutACrash) {
  const auto result = run([](int) { _exit(7); });
  EXPECT_EQ(exited_with(result.app_status), 7);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  EXPECT_TRUE(result.dumps.empty());
}

// A handler that was there before ours still runs after the dump, and sees
// the fault itself (its address), not a signal sent again.
int g_previous_fd = -1;

TEST_F(CrashHandlerTest, HandlerFromBeforeRunsAfterTheDumpWithTheFault) {
  const auto result =
      run([](int) { crash_on_main_thread(); }, {},
          [](int fd) {
            g_previous_fd = fd;
            struct sigaction previous {};
            previous.sa_flags = SA_SIGINFO;
            previous.sa_sigaction = [](int, siginfo_t* info, void*) {
              send_number(g_previous_fd, static_cast<long>(reinterpret_cast<std::uintptr_t>(info->si_addr)));
              _exit(5);
            };
            sigaction(SIGSEGV, &previous, nullptr);
          });
  EXPECT_EQ(exited_with(result.app_status), 5);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_EQ(result.numbers.size(), 2u);
  EXPECT_EQ(result.numbers[1], 0x10);
  EXPECT_EQ(result.dumps.size(), 1u);
}

// With a DSN, the reporter sends one fatal event with the dump attached,
// without its own "event.process" entry, and keeps no copy of the dump.
TEST_F(CrashHandlerTest, ReportsOneFatalEventWithTheMinidumpAttached) {
  test_support::loopback_server service;
  const auto result = run(
      [](int fd) {
        send_number(fd, static_cast<long>(std::time(nullptr)));
        crash_on_main_thread();
      },
      "http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/7");
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  ASSERT_TRUE(service.wait_for(1, std::chrono::seconds(10)));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/7/envelope/");
  auto envelope = reporting::parse_envelope(requests[0].body);
  ASSERT_TRUE(envelope) << envelope.error();
  ASSERT_EQ(envelope->items.size(), 2u);
  auto* event_item = envelope->event_item();
  ASSERT_NE(event_item, nullptr);
  const auto event = nlohmann::json::parse(event_item->payload);
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "dorvan-builder@test");
  EXPECT_FALSE(event.contains("tags") && event["tags"].contains("event.process")) << event.dump();
  EXPECT_FALSE(event.contains("extra") && event["extra"].contains("event.process")) << event.dump();
  const auto& dump = envelope->items[0].type() == "attachment" ? envelope->items[0] : envelope->items[1];
  EXPECT_EQ(dump.type(), "attachment");
  EXPECT_EQ(dump.header["attachment_type"], "event.minidump");
  EXPECT_TRUE(dump.header["filename"].get<std::string>().ends_with(".dmp"));
  ASSERT_GT(dump.payload.size(), 32u);
  EXPECT_EQ(dump.payload.substr(0, 4), "MDMP");
  EXPECT_EQ(summarize(dump.payload).address, 0x10u);
  EXPECT_TRUE(result.dumps.empty());
  // The event is the dump's: its id is the dump's name, so that the dump
  // sent a second time is the same event, and it is dated by the crash.
  const auto filename = dump.header["filename"].get<std::string>();
  EXPECT_EQ(event["event_id"], filename.substr(0, filename.size() - 4));
  EXPECT_EQ(envelope->header["event_id"], event["event_id"]);
  EXPECT_EQ(event["timestamp"], crash::minidump_time(dump.payload).value_or("none"));
  ASSERT_EQ(result.numbers.size(), 2u);
  const auto stamp = static_cast<long>(at<std::uint32_t>(dump.payload, 20));
  EXPECT_LE(std::labs(stamp - result.numbers[1]), 1);
}

// A service slower than any fixed wait: the dump goes when the service has
// answered, and a later start reports nothing again.
TEST_F(CrashHandlerTest, DumpGoesWhenTheSlowServiceHasTakenItsReport) {
  test_support::loopback_server service;
  service.set_handler([](const test_support::recorded_request&) {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    return std::optional<test_support::canned_response>(test_support::canned_response{});
  });
  const auto dsn = "http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/7";
  auto result = run([](int) { crash_on_main_thread(); }, dsn);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  EXPECT_TRUE(result.dumps.empty());
  EXPECT_EQ(service.requests().size(), 1u);

  result = run([](int) { _exit(0); }, dsn);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  EXPECT_EQ(service.requests().size(), 1u);
}

// A reporter that faults while it writes a dump (the test build's hook)
// leaves only a file under its temporary name; the next start removes it and
// sends nothing.
TEST_F(CrashHandlerTest, DumpCutShortByAFaultIsNeverReported) {
  test_support::loopback_server service;
  const auto dsn = "http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/7";
  auto result = run([](int) { crash_on_main_thread(); }, dsn, [](int) { setenv("DORVAN_TEST_DUMP_FAULT", "1", 1); });
  if (exited_with(result.reporter_status) == 0) GTEST_SKIP() << "built without the test hooks";
  EXPECT_EQ(died_of(result.reporter_status), SIGSEGV);
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  ASSERT_EQ(result.dumps.size(), 1u);
  const auto left = result.dumps[0].filename().string();
  EXPECT_TRUE(left.starts_with(".writing-" + std::to_string(result.numbers.at(0)) + "-")) << left;
  EXPECT_LT(fs::file_size(result.dumps[0]), 1024u * 1024u);

  result = run([](int) { _exit(0); }, dsn);
  EXPECT_EQ(exited_with(result.reporter_status), 0);
  EXPECT_TRUE(result.dumps.empty());
  EXPECT_TRUE(service.requests().empty());
}

// A handler from before ours recovers from its signal and the process lives
// on: a later crash on another thread is captured as the first was, instead
// of waiting for a handling that is long over.
TEST_F(CrashHandlerTest, LaterCrashOnAnotherThreadAfterARecoveredSignalIsCaptured) {
  const auto result = run(
      [](int fd) {
        alarm(40);  // a thread that waits forever ends the test here
        raise(SIGTRAP);
        send_number(fd, 1);
        std::thread([] { crash_on_other_thread(); }).join();
      },
      {},
      [](int) {
        struct sigaction recovers {};
        recovers.sa_handler = [](int) {};
        sigaction(SIGTRAP, &recovers, nullptr);
      });
  EXPECT_EQ(died_of(result.app_status), SIGSEGV);
  EXPECT_EQ(result.numbers.size(), 2u) << "the recovered signal ended the process";
  ASSERT_EQ(result.dumps.size(), 2u);
  std::vector<std::uint32_t> signals;
  for (const auto& d : result.dumps) signals.push_back(summarize(read_file(d)).signo);
  std::sort(signals.begin(), signals.end());
  EXPECT_EQ(signals, (std::vector<std::uint32_t>{SIGTRAP, SIGSEGV}));
}

// The application ends during its start-up, at one of its stages: right
// after starting the reporter, a moment later, or once the reporter listens
// but before connecting. Its reporter must end too.
struct early_end_case {
  const char* name;
  int delay_ms;
  bool after_listening;
};

void PrintTo(const early_end_case& c, std::ostream* os) {
  *os << c.name;
}

class ReporterOfAnEndedApplicationTest : public CrashHandlerTest,
                                         public ::testing::WithParamInterface<early_end_case> {};

TEST_P(ReporterOfAnEndedApplicationTest, EndsWithinFiveSeconds) {
  const auto socket = m_dir / "socket";
  test_support::forked_child app([&](int out) -> int {
    // As start_crash_handler starts it, without connecting.
    setenv(k_dump_dir_variable, (m_dir / "dumps").c_str(), 1);
    const auto program = fs::read_symlink("/proc/self/exe").string();
    const auto argument = std::string(crash::k_crash_reporter_argument) + "=" + socket.string();
    std::array<char*, 3> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    setenv(crash::k_application_variable, std::to_string(getpid()).c_str(), 1);
    pid_t reporter = 0;
    if (posix_spawn(&reporter, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) _exit(3);
    send_number(out, reporter);
    if (GetParam().after_listening) {
      while (!fs::exists(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().delay_ms));
    _exit(0);
  });
  const std::string text = app.read_all();
  int status = app.wait();
  ASSERT_GT(text.size(), 0u);
  const pid_t reporter = static_cast<pid_t>(std::stol(text));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pid_t done = 0;
  while ((done = waitpid(reporter, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(reporter, SIGKILL);
    waitpid(reporter, &status, 0);
  }
  EXPECT_EQ(done, reporter) << "the reporter outlived its application by five seconds";
  EXPECT_TRUE(exited_with(status) == 0 || died_of(status) == SIGTERM) << status;
}

INSTANTIATE_TEST_SUITE_P(Stages, ReporterOfAnEndedApplicationTest,
                         ::testing::Values(early_end_case{"RightAfterStartingIt", 0, false},
                                           early_end_case{"AMomentLater", 30, false},
                                           early_end_case{"OnceItListens", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reporter process marks its own events with an extra entry (not a tag).
TEST(ReporterProcessEvents, CarryTheProcessAsAnExtraEntry) {
  test_support::loopback_server service;
  setenv("SENTRY_DSN", ("http://publickey@127.0.0.1:" + std::to_string(service.port()) + "/7").c_str(), 1);
  reporting::client_options options;
  options.release = "dorvan-builder@test";
  options.http = dorvan::platform::make_http_client();
  auto g = reporting::init(options);
  unsetenv("SENTRY_DSN");
  ASSERT_TRUE(g);
  crash::mark_reporter_process(*g->get());
  g->get()->capture_fatal("the reporter failed");
  ASSERT_TRUE(g->get()->flush(std::chrono::seconds(5)));
  ASSERT_EQ(service.requests().size(), 1u);
  auto envelope = reporting::parse_envelope(service.requests()[0].body);
  ASSERT_TRUE(envelope);
  const auto event = nlohmann::json::parse(envelope->event_item()->payload);
  EXPECT_EQ(event["extra"]["event.process"], "crash-reporter");
  EXPECT_FALSE(event.contains("tags") && event["tags"].contains("event.process")) << event.dump();
}

// The dump read by an independent minidump processor's stack walker, with
// symbols made from this program by the same project's symbol dumper.
auto run_tool(const std::string& command) -> std::string {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
    pclose(pipe);
  }
  return out;
}

TEST_F(CrashHandlerTest, StackWalkerFindsTheCrashModulesAndFunction) {
  const fs::path tools = fs::path(DORVAN_SOURCE_DIR) / "tests/node_modules/minidump/bin/linux-x64";
  ASSERT_TRUE(fs::exists(tools / "minidump_stackwalk")) << "run scripts/setup to install the minidump npm package";
  const auto result = run([](int) { crash_on_main_thread(); });
  ASSERT_EQ(result.dumps.size(), 1u);

  // symbols/<file>/<id>/<file>.sym, as the walker looks them up.
  const auto program = fs::read_symlink("/proc/self/exe");
  const auto symbols = run_tool(test_support::shell_word(tools / "dump_syms") + " " +
                                test_support::shell_word(program) + " 2>/dev/null");
  std::smatch module_line;
  ASSERT_TRUE(std::regex_search(symbols, module_line, std::regex("^MODULE Linux x86_64 ([0-9A-F]+) (\\S+)")));
  const auto sym_dir = m_dir / "symbols" / module_line[2].str() / module_line[1].str();
  fs::create_directories(sym_dir);
  std::ofstream(sym_dir / (module_line[2].str() + ".sym")) << symbols;

  const auto walk = run_tool(test_support::shell_word(tools / "minidump_stackwalk") + " -m " +
                             test_support::shell_word(result.dumps[0]) + " " +
                             test_support::shell_word(m_dir / "symbols") + " 2>/dev/null");
  SCOPED_TRACE(walk.substr(0, 4000));
  std::smatch crash_line;
  ASSERT_TRUE(std::regex_search(walk, crash_line, std::regex("\nCrash\\|SIGSEGV /SEGV_MAPERR\\|0x0*10\\|(\\d+)\n")));
  EXPECT_TRUE(std::regex_search(walk, std::regex("^OS\\|Linux\\|")));
  EXPECT_TRUE(std::regex_search(walk, std::regex("\nCPU\\|amd64\\|")));
  EXPECT_NE(walk.find("\nModule|" + program.filename().string() + "|"), std::string::npos);
  EXPECT_TRUE(std::regex_search(walk, std::regex("\nModule\\|libc\\.so\\.6\\|")));
  // The top frame of the crashing thread is the function that faulted.
  const auto thread = crash_line[1].str();
  EXPECT_TRUE(std::regex_search(
      walk, std::regex("\n" + thread + "\\|0\\|" + program.filename().string() + "\\|[^|\n]*crash_on_main_thread")));
  // And the frame below it is found too: the walker got through the stack.
  EXPECT_TRUE(std::regex_search(walk, std::regex("\n" + thread + "\\|1\\|")));
}

}  // namespace

// Under AddressSanitizer, its own handlers would report the crashes these
// tests cause on purpose, and end the process with its exit code instead of
// the signal.
extern "C" [[gnu::used]] auto __asan_default_options() -> const char* {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

int main(int argc, char** argv) {
  // Started again by the application under test as its crash reporter.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (crash::crash_reporter_socket(arguments)) {
    const char* dir = std::getenv(k_dump_dir_variable);
    // Enabled when a test gives SENTRY_DSN.
    reporting::client_options options;
    options.release = "dorvan-builder@test";
    options.http = dorvan::platform::make_http_client();
    if (const char* outbox = std::getenv(k_outbox_variable)) options.outbox_folder = outbox;
    auto reporting = reporting::init(options);
    if (!reporting) return 2;
    (void)crash::start_crash_handler(reporting->get(), {arguments, dir != nullptr ? dir : "/nonexistent"});
    return 2;  // not reached
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// What processes that have ended left in the dump folder is put right at
// the next start; what a living process holds is left alone, and neither
// kind is taken for a dump or makes room for one.
TEST(CrashDumpFolder, WhatEndedProcessesLeftIsPutRight) {
  const test_support::temp_folder root("dumps");
  const fs::path& dir = root.path;
  const pid_t ended = test_support::ended_process_id();
  const auto gone = std::to_string(ended);
  const auto alive = std::to_string(getpid());
  for (const auto& name : {".writing-" + gone + "-a.dmp", ".writing-" + alive + "-b.dmp",
                           ".reporting-" + gone + "-c.dmp", ".reporting-" + alive + "-d.dmp", std::string("e.dmp"),
                           std::string(".writing-x-f.dmp"), ".reporting-" + gone + "-.g.dmp"}) {
    std::ofstream(dir / name) << name;
  }
  crash::tidy_dump_folder(dir);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{".reporting-" + gone + "-.g.dmp",
                                    ".reporting-" + alive + "-d.dmp",
                                    ".writing-" + alive + "-b.dmp",
                                    ".writing-x-f.dmp",
                                    "c.dmp",
                                    "e.dmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(dir / "c.dmp"), ".reporting-" + gone + "-c.dmp");
  std::vector<std::string> dumps;
  for (const auto& dump : crash::leftover_dumps(dir)) dumps.push_back(dump.filename().string());
  std::sort(dumps.begin(), dumps.end());
  EXPECT_EQ(dumps, (std::vector<std::string>{"c.dmp", "e.dmp"}));
  crash::make_room_for_dump(dir, 1);
  EXPECT_TRUE(fs::exists(dir / (".reporting-" + alive + "-d.dmp")));
  EXPECT_TRUE(fs::exists(dir / (".writing-" + alive + "-b.dmp")));
}

// Without reporting nothing takes dumps away: the folder keeps the newest
// ones only, and what is not a dump stays.
TEST(CrashDumpFolder, OldestDumpsMakeRoomAndOtherFilesStay) {
  const test_support::temp_folder root("dumps");
  const fs::path& dir = root.path;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 12; ++i) {
    const fs::path file = dir / (std::string(1, static_cast<char>('a' + i)) + ".dmp");
    std::ofstream(file) << i;
    fs::last_write_time(file, now - std::chrono::minutes(60 - i));
  }
  std::ofstream(dir / "notes.txt") << "keep";
  crash::make_room_for_dump(dir, 10);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"d.dmp", "e.dmp", "f.dmp", "g.dmp", "h.dmp", "i.dmp", "j.dmp", "k.dmp",
                                            "l.dmp", "notes.txt"}));
}

// What the reporter finds at the descriptor where the application hands it
// its socket: only a socket listening at the path its argument names is
// taken over; anything else there (another socket, a file) is left alone and
// the reporter makes the socket itself.
struct inherited_case {
  const char* name;
  enum { listening_here, listening_elsewhere, plain_file } kind;
};

void PrintTo(const inherited_case& c, std::ostream* os) {
  *os << c.name;
}

class ReporterSocketHandOverTest : public CrashHandlerTest, public ::testing::WithParamInterface<inherited_case> {};

TEST_P(ReporterSocketHandOverTest, TakesOverOnlyASocketListeningAtItsPath) {
  const auto path = m_dir / "reporter socket";
  const auto decoy = m_dir / "decoy socket";
  fs::create_directories(m_dir / "dumps");
  test_support::forked_child reporter([&](int) -> int {
    int fd = -1;
    switch (GetParam().kind) {
      case inherited_case::listening_here:
        fd = crash::listen_at(path).value_or(-1);
        break;
      case inherited_case::listening_elsewhere:
        fd = crash::listen_at(decoy).value_or(-1);
        break;
      case inherited_case::plain_file:
        fd = ::open((m_dir / "a file").c_str(), O_RDWR | O_CREAT, 0600);
        break;
    }
    if (fd < 0 || dup2(fd, crash::k_inherited_listener_fd) < 0) _exit(3);
    return crash::serve_crash_reporter(
        {.socket_path = path, .dump_dir = m_dir / "dumps", .peer = getppid(), .on_dump = {}});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(path)) << "the reporter made no socket at its path";
  {
    // This process is the reporter's peer: it is served, and a request that
    // is not one is answered with a zero byte.
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::string junk(4096, '\0');
    ASSERT_EQ(write(peer, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    char answer = 1;
    EXPECT_EQ(read(peer, &answer, 1), 1);
    EXPECT_EQ(answer, 0);
    close(peer);
  }
  EXPECT_EQ(exited_with(reporter.wait()), 0);
  EXPECT_FALSE(fs::exists(path)) << "the socket goes once its peer is served";
}

INSTANTIATE_TEST_SUITE_P(AtTheDescriptor, ReporterSocketHandOverTest,
                         ::testing::Values(inherited_case{"its_own_socket", inherited_case::listening_here},
                                           inherited_case{"a_socket_at_another_path",
                                                          inherited_case::listening_elsewhere},
                                           inherited_case{"a_plain_file", inherited_case::plain_file}),
                         [](const auto& info) { return std::string(info.param.name); });
