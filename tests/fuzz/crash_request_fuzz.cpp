// What a crashed process sends the crash reporter: the request is read from
// the socket, and a request that passes is turned into a minidump whose
// stack and code ranges come from the request's registers. Here the process
// is made up (fixed mappings whose memory is the rest of the input), so any
// register value meets the writer; the dump must always come out whole.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/process_reader_fake.h"
#include "services/crash/crash_request.h"
#include "services/crash/minidump_writer.h"

namespace crash = dorvan::services::crash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  constexpr std::size_t k_request = sizeof(crash::crash_request);
  // As received: the whole input, then its first request-sized part.
  (void)crash::parse_crash_request({bytes, size});
  if (size < k_request) return 0;
  crash::crash_request request;
  std::memcpy(&request, data, k_request);
  request.magic = crash::k_request_magic;
  request.version = crash::k_request_version;
  request.size = k_request;
  // Steer most inputs past the field checks and into the writer: a process
  // and thread id, a crash signal, and registers that often point into the
  // made-up stack and code.
  static constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGUSR1};
  request.pid = 100;
  request.tid = 100 + static_cast<int>(static_cast<unsigned>(request.tid) % 4);
  request.signo = k_signals[static_cast<unsigned>(request.signo) % 8];
#if defined(__x86_64__)
  auto& regs = request.context.regs;
  if (regs.rsp & 1) regs.rsp = 0x7ffff000 + regs.rsp % 0x1100;
  if (regs.rip & 1) regs.rip = 0x400000 + regs.rip % 0x1100;
#endif
  auto parsed = crash::parse_crash_request({reinterpret_cast<const std::byte*>(&request), k_request});
  if (!parsed) return 0;

  dorvan::platform::fake_process_reader process;
  process.process_id = parsed->pid;
  process.thread_ids = {100, 101, 77};
  process.contexts[77] = parsed->context;
  const std::string rest(reinterpret_cast<const char*>(data) + k_request, size - k_request);
  process.memory[0x400000] = rest;
  process.memory[0x7ffff000] = rest;
  process.files["maps"] =
      "00400000-00401000 r-xp 00000000 08:01 42 /usr/bin/app\n"
      "7ffff000-80000000 rw-p 00000000 00:00 0 [stack]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n"
      "fffffffffffff000-ffffffffffffffff r-xp 00000000 08:01 43 /top\n"
      "garbage line\n";
  const auto dump = crash::write_minidump(process, *parsed);
  std::uint32_t signature = 0;
  if (dump.size() < 32 || (std::memcpy(&signature, dump.data(), 4), signature != 0x504d444d)) {
    std::fprintf(stderr, "the dump has no header\n");
    std::abort();
  }
  return 0;
}
