// The minidump writer on a made-up process: which mappings become modules
// and with which build ids, how far each stack goes, and where the crashing
// thread's context comes from.

#include "services/crash/minidump_writer.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/process_reader_fake.h"
#include "services/crash/minidump_format.h"

namespace crash = dorvan::services::crash;

namespace {

template <typename T>
auto at(const std::string& bytes, std::size_t offset) -> T {
  T value{};
  EXPECT_LE(offset + sizeof value, bytes.size());
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

struct stream {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

auto streams(const std::string& dump) -> std::map<std::uint32_t, stream> {
  std::map<std::uint32_t, stream> out;
  const auto count = at<std::uint32_t>(dump, 8);
  const auto directory = at<std::uint32_t>(dump, 12);
  for (std::uint32_t i = 0; i < count; ++i) {
    out[at<std::uint32_t>(dump, directory + i * 12)] = {at<std::uint32_t>(dump, directory + i * 12 + 4),
                                                        at<std::uint32_t>(dump, directory + i * 12 + 8)};
  }
  return out;
}

auto utf16_name(const std::string& dump, std::uint32_t rva) -> std::string {
  std::string name;
  const auto bytes = at<std::uint32_t>(dump, rva);
  for (std::uint32_t i = 0; i < bytes / 2; ++i) name += static_cast<char>(at<std::uint16_t>(dump, rva + 4 + i * 2));
  return name;
}

// An ELF image's first page: one load segment and a note with the build id.
auto elf_image(const std::string& build_id) -> std::string {
  std::string image(0x1000, '\0');
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 2;
  std::memcpy(image.data(), &header, sizeof header);
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  Elf64_Phdr note{};
  note.p_type = PT_NOTE;
  note.p_vaddr = 0x200;
  note.p_filesz = sizeof(Elf64_Nhdr) + 4 + build_id.size();
  std::memcpy(image.data() + sizeof header, &load, sizeof load);
  std::memcpy(image.data() + sizeof header + sizeof load, &note, sizeof note);
  const Elf64_Nhdr nhdr{4, static_cast<Elf64_Word>(build_id.size()), NT_GNU_BUILD_ID};
  std::memcpy(image.data() + 0x200, &nhdr, sizeof nhdr);
  std::memcpy(image.data() + 0x200 + sizeof nhdr, "GNU", 4);
  std::memcpy(image.data() + 0x200 + sizeof nhdr + 4, build_id.data(), build_id.size());
  return image;
}

// /proc/<pid>/stat with the bounds of the argument and environment strings
// (fields 48 and 51); the other numbers are zero.
auto stat_text(std::uint64_t arg_start, std::uint64_t env_end) -> std::string {
  std::string text = "100 (game) S";
  for (int field = 4; field <= 52; ++field) {
    text += ' ';
    text += field == 48 ? std::to_string(arg_start) : field == 51 ? std::to_string(env_end) : "0";
  }
  return text + "\n";
}

auto contains(const std::string& haystack, const std::string& needle) -> bool {
  return haystack.find(needle) != std::string::npos;
}

class MinidumpWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.process_id = 100;
    p.thread_ids = {100, 101, 102};
    p.files["maps"] =
        "10000-12000 r--p 00000000 08:01 7 /usr/lib/libgame.so\n"
        "12000-14000 r-xp 00002000 08:01 7 /usr/lib/libgame.so\n"
        "14000-15000 rw-p 00000000 00:00 0\n"
        "15000-16000 rw-p 00004000 08:01 7 /usr/lib/libgame.so\n"
        "20000-21000 r--p 00000000 08:01 8 /usr/share/fonts/font.ttf\n"
        "30000-31000 r--p 00001000 08:01 9 /usr/lib/partial.so\n"
        "7f000-80000 rw-p 00000000 00:00 0 [stack]\n"
        "90000-b0000 rw-p 00000000 00:00 0\n";
    p.files["status"] = "Name:\tgame\n";
    // The argument and environment strings at the top of the main stack.
    p.files["stat"] = stat_text(0x7ff00, 0x7ffe0);
    p.files["cmdline"] = std::string("game\0--flag\0", 12);
    p.files["auxv"] = std::string(16, '\x01');
    p.memory[0x10000] = elf_image("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14");
    p.memory[0x12000] = std::string(0x2000, 'C');
    p.memory[0x20000] = std::string(0x1000, 'F');
    p.memory[0x30000] = elf_image("zz");
    p.memory[0x7f000] = std::string(0x1000, 'S');
    p.memory[0x90000] = std::string(0x20000, 'T');
    // Thread 101 has registers; thread 102's cannot be read.
    p.contexts[101].regs.rsp = 0x90040;  // less than the red zone above its mapping's start
    p.contexts[101].regs.rip = 0x12345;
    // The crashing thread's registers as ptrace would see them inside the
    // handler; the request's context must win.
    p.contexts[100].regs.rsp = 0x90000;
    request.pid = 100;
    request.tid = 100;
    request.signo = 11;
    request.code = 1;
    request.fault_address = 0x10;
    request.context.regs.rsp = 0x7fe00;
    request.context.regs.rip = 0x12080;
  }

  dorvan::platform::fake_process_reader p;
  crash::crash_request request;
};

TEST_F(MinidumpWriterTest, ModulesAreTheElfFilesMappedFromTheirStartWithTheirBuildIds) {
  const auto dump = crash::write_minidump(p, request);
  const auto list = streams(dump).at(4);
  ASSERT_EQ(at<std::uint32_t>(dump, list.rva), 1u);  // neither the font nor a file mapped from its middle
  const auto module = list.rva + 4;
  EXPECT_EQ(at<std::uint64_t>(dump, module), 0x10000u);
  EXPECT_EQ(at<std::uint32_t>(dump, module + 8), 0x6000u);  // through the last mapping of the file
  EXPECT_EQ(utf16_name(dump, at<std::uint32_t>(dump, module + 20)), "/usr/lib/libgame.so");
  const auto cv_size = at<std::uint32_t>(dump, module + 76);
  const auto cv_rva = at<std::uint32_t>(dump, module + 80);
  ASSERT_EQ(cv_size, 24u);
  EXPECT_EQ(dump.substr(cv_rva, 4), "LEpB");
  EXPECT_EQ(dump.substr(cv_rva + 4, 20),
            "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14");
}

// Module names are UTF-16 of the path's UTF-8, so that readers find a
// module installed under a folder with an accent (and beyond the BMP); a byte
// that is not UTF-8 stands as U+FFFD.
TEST_F(MinidumpWriterTest, ModuleNamesAreUtf16OfTheirUtf8Path) {
  const std::string path = "/home/p/Jeux vid\xc3\xa9o/\xf0\x9f\xa7\xb1/bad\xff.so";
  p.files["maps"] = "10000-12000 r--p 00000000 08:01 7 " + path + "\n";
  const auto dump = crash::write_minidump(p, request);
  const auto list = streams(dump).at(4);
  ASSERT_EQ(at<std::uint32_t>(dump, list.rva), 1u);
  const auto rva = at<std::uint32_t>(dump, list.rva + 4 + 20);
  const std::u16string expected = u"/home/p/Jeux vid\u00e9o/\U0001F9F1/bad\uFFFD.so";
  ASSERT_EQ(at<std::uint32_t>(dump, rva), expected.size() * 2);
  std::u16string name;
  for (std::size_t i = 0; i < expected.size(); ++i)
    name += static_cast<char16_t>(at<std::uint16_t>(dump, rva + 4 + i * 2));
  EXPECT_EQ(name, expected);
}

// The header is dated by the crash, not by the writing: a report made from
// the dump at a later start carries the time of the crash.
TEST_F(MinidumpWriterTest, HeaderTimeIsTheTimeOfTheCrash) {
  request.fault_wall_time_ns = 1'700'000'000'987'654'321ull;
  EXPECT_EQ(at<std::uint32_t>(crash::write_minidump(p, request), 20), 1'700'000'000u);
}

TEST_F(MinidumpWriterTest, StacksStartBelowTheStackPointerAndStopAtTheirMapping) {
  const auto dump = crash::write_minidump(p, request);
  const auto threads = streams(dump).at(3);
  ASSERT_EQ(at<std::uint32_t>(dump, threads.rva), 2u);  // 102 has no registers
  // The crashing thread: its stack from the request's rsp, less the red
  // zone, to the end of [stack].
  const auto first = threads.rva + 4;
  EXPECT_EQ(at<std::uint32_t>(dump, first), 100u);
  EXPECT_EQ(at<std::uint64_t>(dump, first + 24), 0x7fe00u - 128);
  EXPECT_EQ(at<std::uint32_t>(dump, first + 32), 0x7ff00u - (0x7fe00u - 128));  // up to the argument strings
  const auto context = at<std::uint32_t>(dump, first + 44);
  EXPECT_EQ(at<std::uint64_t>(dump, context + 248), 0x12080u);  // rip of the request
  // The other thread: at most k_stack_bytes of its larger mapping.
  const auto second = first + 48;
  EXPECT_EQ(at<std::uint32_t>(dump, second), 101u);
  EXPECT_EQ(at<std::uint64_t>(dump, second + 24), 0x90000u);  // not below the mapping
  EXPECT_EQ(at<std::uint32_t>(dump, second + 32), crash::k_stack_bytes);

  const auto exception = streams(dump).at(6);
  EXPECT_EQ(at<std::uint32_t>(dump, exception.rva), 100u);
  EXPECT_EQ(at<std::uint32_t>(dump, exception.rva + 8), 11u);
  EXPECT_EQ(at<std::uint32_t>(dump, exception.rva + 12), 1u);
  EXPECT_EQ(at<std::uint64_t>(dump, exception.rva + 24), 0x10u);
  EXPECT_EQ(at<std::uint32_t>(dump, exception.rva + 164), context);

  // The memory list holds both stacks and the code around the crash.
  const auto memory = streams(dump).at(5);
  ASSERT_EQ(at<std::uint32_t>(dump, memory.rva), 3u);
  EXPECT_EQ(at<std::uint64_t>(dump, memory.rva + 4 + 2 * 16), 0x12000u);  // clipped to the code mapping
  EXPECT_EQ(at<std::uint32_t>(dump, memory.rva + 4 + 2 * 16 + 8), 0x80u + 256);
}

TEST_F(MinidumpWriterTest, LinuxStreamsCarryTheProcFilesAsTheyAre) {
  const auto dump = crash::write_minidump(p, request);
  const auto s = streams(dump);
  for (const auto& [type, file] :
       std::map<std::uint32_t, std::string>{{0x47670004, "status"}, {0x47670008, "auxv"}, {0x47670009, "maps"}}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(dump.substr(s.at(type).rva, s.at(type).size), p.files[file]);
  }
  // Of the command line only the program.
  EXPECT_EQ(dump.substr(s.at(0x47670006).rva, s.at(0x47670006).size), std::string("game\0", 5));
  // The environment stays out of the dump: it can hold secrets.
  EXPECT_FALSE(s.contains(0x47670007));
  EXPECT_EQ(at<std::uint16_t>(dump, s.at(7).rva), 9u);            // AMD64
  EXPECT_EQ(at<std::uint32_t>(dump, s.at(7).rva + 20), 0x8201u);  // Linux
}

// The kernel keeps the argument and environment strings at the top of the
// main thread's stack; every range that reaches them stops short of them.
TEST_F(MinidumpWriterTest, ArgumentAndEnvironmentStringsStayOutOfEveryRange) {
  const std::string secret_arg = "vantoro://auth?code=ARGCANARY";
  const std::string secret_env = "SENTRY_DSN=https://key:ENVCANARY@example.invalid/1";
  // 0x7f000-0x7ff00 stack, 0x7ff00-0x7ffe0 the strings, then the
  // executable's name that the kernel puts above them.
  std::string stack(0xf00, 'S');
  std::string strings = secret_arg + '\0' + secret_env + '\0';
  strings.resize(0xe0, '\0');
  std::string above = "/opt/game";
  above.resize(0x20, '\0');
  p.memory[0x7f000] = stack + strings + above;
  ASSERT_EQ(p.memory[0x7f000].size(), 0x1000u);
  p.files["cmdline"] = std::string("game\0", 5) + secret_arg + '\0';

  struct row {
    const char* name;
    std::uint64_t sp;  // the crashing thread's stack pointer
    std::uint64_t pc;  // its instruction pointer: the code around it is written too
    std::uint64_t stack_start;
    std::uint32_t stack_size;
  };
  for (const auto& r : {row{"stack below the strings", 0x7fe00, 0x12080, 0x7fe00 - 128, 0x7ff00 - (0x7fe00 - 128)},
                        row{"stack pointer right under the strings", 0x7fef0, 0x12080, 0x7fef0 - 128, 0x90},
                        row{"instruction pointer among the strings", 0x90100, 0x7ff40, 0x90100 - 128,
                            static_cast<std::uint32_t>(crash::k_stack_bytes)}}) {
    SCOPED_TRACE(r.name);
    request.context.regs.rsp = r.sp;
    request.context.regs.rip = r.pc;
    const auto dump = crash::write_minidump(p, request);
    EXPECT_FALSE(contains(dump, "ARGCANARY"));
    EXPECT_FALSE(contains(dump, "ENVCANARY"));
    // What lies beside them is kept.
    const auto threads = streams(dump).at(3);
    EXPECT_EQ(at<std::uint64_t>(dump, threads.rva + 4 + 24), r.stack_start);
    EXPECT_EQ(at<std::uint32_t>(dump, threads.rva + 4 + 32), r.stack_size);
  }
  // Code around an address among the strings: the parts beside them.
  EXPECT_TRUE(contains(crash::write_minidump(p, request), "/opt/game"));

  // Without the bounds (a stat that cannot be read), nothing of the main
  // stack's mapping is written.
  p.files.erase("stat");
  request.context.regs.rsp = 0x7fe00;
  request.context.regs.rip = 0x12080;
  const auto dump = crash::write_minidump(p, request);
  EXPECT_FALSE(contains(dump, "ARGCANARY"));
  EXPECT_FALSE(contains(dump, "ENVCANARY"));
  EXPECT_FALSE(contains(dump, std::string(64, 'S')));
}

// After a stack overflow the stack pointer is in the guard page below a
// thread's stack: the stack written is the mapping just above it, so that a
// reader can still unwind.
TEST_F(MinidumpWriterTest, StackOverflowWritesTheStackAboveTheGuardPage) {
  p.files["maps"] +=
      "c0000-c1000 ---p 00000000 00:00 0\n"
      "c1000-d1000 rw-p 00000000 00:00 0\n";
  p.memory[0xc1000] = std::string(0x10000, 'O');
  request.context.regs.rsp = 0xc0ff8;
  const auto dump = crash::write_minidump(p, request);
  const auto threads = streams(dump).at(3);
  EXPECT_EQ(at<std::uint64_t>(dump, threads.rva + 4 + 24), 0xc1000u);
  EXPECT_EQ(at<std::uint32_t>(dump, threads.rva + 4 + 32), crash::k_stack_bytes);
}

#if defined(__x86_64__)
// Each register of the crashing thread at its documented place in the AMD64
// context record; a stack walker reads rsp, rbp and rip from there.
TEST_F(MinidumpWriterTest, Amd64ContextCarriesEachRegisterAtItsPlace) {
  auto& r = request.context.regs;
  r.rax = 0xa0, r.rcx = 0xa1, r.rdx = 0xa2, r.rbx = 0xa3, r.rbp = 0xa5, r.rsi = 0xa6, r.rdi = 0xa7;
  r.r8 = 0xa8, r.r15 = 0xaf, r.eflags = 0x246, r.cs = 0x33, r.ss = 0x2b, r.fs = 0x11;
  request.context.fpregs.mxcsr = 0x1f80;
  request.context.fpregs.cwd = 0x37f;
  const auto dump = crash::write_minidump(p, request);
  const auto context = at<std::uint32_t>(dump, streams(dump).at(6).rva + 164);
  struct place {
    const char* name;
    std::size_t offset;
    std::size_t size;
    std::uint64_t value;
  };
  const place places[] = {
      {"flags", 48, 4, crash::k_context_amd64_full},
      {"mxcsr", 52, 4, 0x1f80},
      {"cs", 56, 2, 0x33},
      {"fs", 62, 2, 0x11},
      {"ss", 66, 2, 0x2b},
      {"eflags", 68, 4, 0x246},
      {"rax", 120, 8, 0xa0},
      {"rcx", 128, 8, 0xa1},
      {"rdx", 136, 8, 0xa2},
      {"rbx", 144, 8, 0xa3},
      {"rsp", 152, 8, 0x7fe00},
      {"rbp", 160, 8, 0xa5},
      {"rsi", 168, 8, 0xa6},
      {"rdi", 176, 8, 0xa7},
      {"r8", 184, 8, 0xa8},
      {"r15", 240, 8, 0xaf},
      {"rip", 248, 8, 0x12080},
      {"fxsave control word", 256, 2, 0x37f},
      {"fxsave mxcsr", 256 + 24, 4, 0x1f80},
  };
  for (const auto& [name, offset, size, value] : places) {
    std::uint64_t got = 0;
    std::memcpy(&got, dump.data() + context + offset, size);
    EXPECT_EQ(got, value) << name;
  }
}
#endif

// The documented layout of the ARM64 context record; no ARM64 machine runs
// these tests, so the struct is checked here on its own.
TEST(MinidumpFormat, Arm64ContextHasThePublicLayout) {
  using crash::context_arm64;
  EXPECT_EQ(offsetof(context_arm64, context_flags), 0u);
  EXPECT_EQ(offsetof(context_arm64, cpsr), 4u);
  EXPECT_EQ(offsetof(context_arm64, x), 8u);
  EXPECT_EQ(offsetof(context_arm64, x) + 29 * 8, 240u);  // fp
  EXPECT_EQ(offsetof(context_arm64, x) + 30 * 8, 248u);  // lr
  EXPECT_EQ(offsetof(context_arm64, sp), 256u);
  EXPECT_EQ(offsetof(context_arm64, pc), 264u);
  EXPECT_EQ(offsetof(context_arm64, v), 272u);
  EXPECT_EQ(offsetof(context_arm64, fpcr), 784u);
  EXPECT_EQ(offsetof(context_arm64, fpsr), 788u);
  EXPECT_EQ(offsetof(context_arm64, bcr), 792u);
  EXPECT_EQ(offsetof(context_arm64, bvr), 824u);
  EXPECT_EQ(offsetof(context_arm64, wcr), 888u);
  EXPECT_EQ(offsetof(context_arm64, wvr), 896u);
  EXPECT_EQ(sizeof(context_arm64), 912u);
  EXPECT_EQ(crash::k_context_arm64_full, 0x00400007u);
}

}  // namespace
