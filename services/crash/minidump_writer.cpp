#include "services/crash/minidump_writer.h"

#include <elf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "services/crash/minidump_format.h"
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace dorvan::services::crash {
namespace {

// Stream types and constants of the minidump format.
constexpr std::uint32_t k_signature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t k_version = 0xa793;
constexpr std::uint32_t k_thread_list = 3;
constexpr std::uint32_t k_module_list = 4;
constexpr std::uint32_t k_memory_list = 5;
constexpr std::uint32_t k_exception = 6;
constexpr std::uint32_t k_system_info = 7;
constexpr std::uint32_t k_linux_status = 0x47670004;
constexpr std::uint32_t k_linux_cmd_line = 0x47670006;
constexpr std::uint32_t k_linux_auxv = 0x47670008;
constexpr std::uint32_t k_linux_maps = 0x47670009;
constexpr std::uint32_t k_platform_linux = 0x8201;
constexpr std::uint32_t k_elf_cv_signature = 0x4270454c;  // "BpEL"
constexpr std::uint64_t k_red_zone = 128;
constexpr std::uint64_t k_code_around_pc = 256;

struct location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

// The dump as it grows; every object starts on a 4-byte boundary.
class dump_buffer {
 public:
  template <typename T>
  void put(T value) {
    append_raw(&value, sizeof value);
  }
  void append_raw(const void* data, std::size_t size) { m_data.append(static_cast<const char*>(data), size); }
  auto append(const void* data, std::size_t size) -> location {
    align();
    const location where{static_cast<std::uint32_t>(size), offset()};
    append_raw(data, size);
    return where;
  }
  auto append(std::string_view bytes) -> location { return append(bytes.data(), bytes.size()); }
  // Reserves `size` zero bytes to be filled in later.
  auto reserve(std::size_t size) -> std::uint32_t {
    align();
    const auto at = offset();
    m_data.append(size, '\0');
    return at;
  }
  template <typename T>
  void patch(std::uint32_t at, T value) {
    std::memcpy(m_data.data() + at, &value, sizeof value);
  }
  void align() {
    while (m_data.size() % 4 != 0) m_data.push_back('\0');
  }
  auto offset() const -> std::uint32_t { return static_cast<std::uint32_t>(m_data.size()); }
  auto take() -> std::string { return std::move(m_data); }

  // A string of the format: UTF-16, from the UTF-8 of file names and kernel
  // text (a byte that is not UTF-8 becomes U+FFFD), so that a module under
  // "Jeux vidéo" is named as it is on disk.
  auto string(std::string_view text) -> std::uint32_t {
    const auto units = utf16_units(text);
    align();
    const auto at = offset();
    put<std::uint32_t>(static_cast<std::uint32_t>(units.size() * 2));
    for (const auto unit : units) put<std::uint16_t>(unit);
    put<std::uint16_t>(0);
    return at;
  }

  static auto utf16_units(std::string_view text) -> std::vector<std::uint16_t> {
    std::vector<std::uint16_t> units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80           ? 1
                                 : (lead >> 5) == 0x6  ? 2
                                 : (lead >> 4) == 0xe  ? 3
                                 : (lead >> 3) == 0x1e ? 4
                                                       : 0;
      char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
      bool valid = length != 0 && i + length <= text.size();
      for (std::size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xc0) == 0x80;
        code = (code << 6) | (next & 0x3f);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      static constexpr char32_t k_least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = valid && code >= k_least[length] && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
      if (!valid) {
        units.push_back(0xfffd);
        ++i;
        continue;
      }
      if (code >= 0x10000) {
        code -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xd800 + (code >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xdc00 + (code & 0x3ff)));
      } else {
        units.push_back(static_cast<std::uint16_t>(code));
      }
      i += length;
    }
    return units;
  }

 private:
  std::string m_data;
};

struct mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::string perms;
  std::string path;
};

auto parse_maps(const std::string& text) -> std::vector<mapping> {
  std::vector<mapping> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    mapping m;
    std::istringstream fields(line);
    std::string range, device;
    if (!(fields >> range >> m.perms >> std::hex >> m.offset >> device >> std::dec >> m.inode)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    std::getline(fields >> std::ws, m.path);
    if (m.end > m.start) out.push_back(std::move(m));
  }
  return out;
}

auto find_mapping(const std::vector<mapping>& maps, std::uint64_t address) -> const mapping* {
  for (const auto& m : maps) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

struct module_info {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::string path;
  std::string build_id;
};

template <typename T>
auto read_value(platform::process_reader& process, std::uint64_t address) -> std::optional<T> {
  T value{};
  if (process.read(address, {reinterpret_cast<std::byte*>(&value), sizeof value}) != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// The GNU build id from the notes of the ELF image loaded at `base`, read
// from the process's memory; empty when it has none.
auto read_build_id(platform::process_reader& process, std::uint64_t base) -> std::string {
  const auto header = read_value<Elf64_Ehdr>(process, base);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phnum == 0 || header->e_phnum > 256) {
    return {};
  }
  std::vector<Elf64_Phdr> headers(header->e_phnum);
  const auto bytes = headers.size() * sizeof(Elf64_Phdr);
  if (process.read(base + header->e_phoff, {reinterpret_cast<std::byte*>(headers.data()), bytes}) != bytes) return {};
  std::optional<std::uint64_t> bias;
  for (const auto& ph : headers) {
    if (ph.p_type == PT_LOAD) {
      bias = base - (ph.p_vaddr - ph.p_offset);
      break;
    }
  }
  if (!bias) return {};
  for (const auto& ph : headers) {
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0) continue;
    std::string notes(std::min<std::uint64_t>(ph.p_filesz, 64 * 1024), '\0');
    const auto got = process.read(*bias + ph.p_vaddr, {reinterpret_cast<std::byte*>(notes.data()), notes.size()});
    notes.resize(got);
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + ((std::size_t{note.n_namesz} + 3) & ~std::size_t{3});
      const std::size_t next = desc_at + ((std::size_t{note.n_descsz} + 3) & ~std::size_t{3});
      if (next > notes.size() || next <= at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        return notes.substr(desc_at, note.n_descsz);
      }
      at = next;
    }
  }
  return {};
}

// One module per ELF file mapped from offset 0, spanning every later mapping
// of the same file.
auto collect_modules(platform::process_reader& process, const std::vector<mapping>& maps) -> std::vector<module_info> {
  std::vector<module_info> modules;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path.front() == '[' || m.inode == 0) continue;
    if (!modules.empty() && modules.back().path == m.path && m.offset != 0) {
      modules.back().end = std::max(modules.back().end, m.end);
      continue;
    }
    if (m.offset != 0) continue;
    const auto magic = read_value<std::array<char, 4>>(process, m.start);
    if (!magic || std::memcmp(magic->data(), ELFMAG, SELFMAG) != 0) continue;
    modules.push_back({m.start, m.end, m.path, read_build_id(process, m.start)});
  }
  return modules;
}

#if defined(__x86_64__)
constexpr std::uint16_t k_architecture = 9;  // AMD64

auto stack_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.rsp;
}
auto instruction_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.rip;
}

// The AMD64 context record: control, integer, segment and floating-point
// registers (the FXSAVE area as the kernel keeps it).
auto context_record(const platform::cpu_context& c) -> std::string {
  context_amd64 record{};
  record.context_flags = k_context_amd64_full;
  record.mx_csr = c.fpregs.mxcsr;
  record.cs = static_cast<std::uint16_t>(c.regs.cs);
  record.ds = static_cast<std::uint16_t>(c.regs.ds);
  record.es = static_cast<std::uint16_t>(c.regs.es);
  record.fs = static_cast<std::uint16_t>(c.regs.fs);
  record.gs = static_cast<std::uint16_t>(c.regs.gs);
  record.ss = static_cast<std::uint16_t>(c.regs.ss);
  record.eflags = static_cast<std::uint32_t>(c.regs.eflags);
  const std::array<std::uint64_t, 16> integers{c.regs.rax, c.regs.rcx, c.regs.rdx, c.regs.rbx, c.regs.rsp, c.regs.rbp,
                                               c.regs.rsi, c.regs.rdi, c.regs.r8,  c.regs.r9,  c.regs.r10, c.regs.r11,
                                               c.regs.r12, c.regs.r13, c.regs.r14, c.regs.r15};
  static_assert(sizeof record.integer == sizeof integers);
  std::memcpy(record.integer, integers.data(), sizeof record.integer);
  record.rip = c.regs.rip;
  static_assert(sizeof record.flt_save == sizeof c.fpregs);
  std::memcpy(record.flt_save, &c.fpregs, sizeof record.flt_save);
  return {reinterpret_cast<const char*>(&record), sizeof record};
}

// The vendor id and the version and feature words, as cpuid reports them.
auto cpu_words() -> std::array<std::uint32_t, 6> {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(0, &eax, &ebx, &ecx, &edx);
  std::array<std::uint32_t, 6> words{ebx, edx, ecx, 0, 0, 0};
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  words[3] = eax;
  words[4] = edx;
  return words;
}

auto processor_level_revision() -> std::pair<std::uint16_t, std::uint16_t> {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  unsigned family = (eax >> 8) & 0xf, model = (eax >> 4) & 0xf;
  if (family == 0xf) family += (eax >> 20) & 0xff;
  if (family >= 6) model += ((eax >> 16) & 0xf) << 4;
  return {static_cast<std::uint16_t>(family), static_cast<std::uint16_t>((model << 8) | (eax & 0xf))};
}
#elif defined(__aarch64__)
constexpr std::uint16_t k_architecture = 12;  // ARM64

auto stack_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.sp;
}
auto instruction_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.pc;
}

// The ARM64 context record (minidump_format.h): x0-x28, fp, lr, sp, pc,
// cpsr, the SIMD registers, then fpcr and fpsr.
auto context_record(const platform::cpu_context& c) -> std::string {
  context_arm64 record{};
  record.context_flags = k_context_arm64_full;
  record.cpsr = static_cast<std::uint32_t>(c.regs.pstate);
  std::memcpy(record.x, c.regs.regs, sizeof record.x);
  record.sp = c.regs.sp;
  record.pc = c.regs.pc;
  static_assert(sizeof record.v == sizeof c.fpregs.vregs);
  std::memcpy(record.v, c.fpregs.vregs, sizeof record.v);
  record.fpcr = c.fpregs.fpcr;
  record.fpsr = c.fpregs.fpsr;
  return {reinterpret_cast<const char*>(&record), sizeof record};
}

auto cpu_words() -> std::array<std::uint32_t, 6> {
  return {};
}
auto processor_level_revision() -> std::pair<std::uint16_t, std::uint16_t> {
  return {0, 0};
}
#else
#error "minidumps are written for x86_64 and aarch64 only"
#endif

// The stack of a thread: from just below its stack pointer (the red zone
// that leaf functions use) up to k_stack_bytes or the end of its mapping.
// After a stack overflow the stack pointer lies in the guard page below the
// stack, or below the main stack's mapping: the stack is then the readable
// mapping just above it.
auto stack_range(const std::vector<mapping>& maps, std::uint64_t sp) -> std::pair<std::uint64_t, std::uint64_t> {
  const auto* m = find_mapping(maps, sp);
  if (m == nullptr || m->perms.empty() || m->perms[0] != 'r') {
    m = nullptr;
    for (const auto& candidate : maps) {
      if (candidate.start > sp && candidate.start - sp <= k_stack_bytes && !candidate.perms.empty() &&
          candidate.perms[0] == 'r') {
        m = &candidate;
        break;
      }
    }
  }
  if (m == nullptr) return {0, 0};
  const std::uint64_t start = std::max(m->start, (sp - std::min(sp, k_red_zone)) & ~std::uint64_t{15});
  return {start, std::min(m->end, start + k_stack_bytes)};
}

// Where the kernel put the argument and environment strings: from the first
// argument string to the end of the environment strings, fields 48 and 51
// of /proc/<pid>/stat (shown to a tracer only).
auto argument_strings(platform::process_reader& process) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
  const auto stat = process.proc_file("stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  // values[0] is field 3 (the state).
  if (values.size() < 49) return std::nullopt;
  const std::uint64_t start = std::strtoull(values[45].c_str(), nullptr, 10);
  const std::uint64_t end = std::strtoull(values[48].c_str(), nullptr, 10);
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

// The parts of [start, end) that lie outside [hole.first, hole.second).
auto outside(std::uint64_t start, std::uint64_t end, std::pair<std::uint64_t, std::uint64_t> hole)
    -> std::vector<std::pair<std::uint64_t, std::uint64_t>> {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  if (end <= hole.first || start >= hole.second) {
    if (end > start) parts.emplace_back(start, end);
    return parts;
  }
  if (start < hole.first) parts.emplace_back(start, hole.first);
  if (end > hole.second) parts.emplace_back(hole.second, end);
  return parts;
}

auto read_range(platform::process_reader& process, std::uint64_t start, std::uint64_t end) -> std::string {
  std::string bytes(end - start, '\0');
  bytes.resize(process.read(start, {reinterpret_cast<std::byte*>(bytes.data()), bytes.size()}));
  return bytes;
}

// What the dump records, all read from the process before a byte is written.

struct memory_block {
  std::uint64_t start = 0;
  std::string bytes;  // empty when nothing of it could be read
};

struct thread_state {
  std::uint32_t tid = 0;
  platform::cpu_context context;
  memory_block stack;
};

struct system_facts {
  std::uint16_t level = 0;
  std::uint16_t revision = 0;
  std::uint8_t processors = 1;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string version_text;
  std::array<std::uint32_t, 6> cpu{};
};

struct process_state {
  std::vector<thread_state> threads;
  // The code around the crashing instruction, without the argument strings.
  std::vector<memory_block> code;
  std::vector<module_info> modules;
  system_facts system;
  std::string maps;
  std::string auxv;
  std::string status;
  std::string program;
  std::uint32_t time_stamp = 0;
};

// The argument and environment strings (a DSN's key, a proxy password, a
// link's one-time code) stay out of every range written. Without their
// bounds nothing of the main thread's stack mapping is written.
auto secret_range(platform::process_reader& process, const std::vector<mapping>& maps)
    -> std::pair<std::uint64_t, std::uint64_t> {
  if (const auto strings = argument_strings(process)) return *strings;
  std::pair<std::uint64_t, std::uint64_t> secrets{0, 0};
  for (const auto& m : maps)
    if (m.path == "[stack]") secrets = {m.start, m.end};
  return secrets;
}

// Every thread whose registers can be read, with its stack. The crashing
// thread gets the context the signal interrupted, not the one it was stopped
// with inside the handler.
auto collect_threads(platform::process_reader& process, const crash_request& request, const std::vector<mapping>& maps,
                     std::pair<std::uint64_t, std::uint64_t> secrets) -> std::vector<thread_state> {
  std::vector<thread_state> threads;
  for (const pid_t tid : process.threads()) {
    const auto context = tid == request.tid ? std::optional{request.context} : process.registers(tid);
    if (!context) continue;
    thread_state thread{static_cast<std::uint32_t>(tid), *context, {}};
    const auto [start, end] = stack_range(maps, stack_pointer(*context));
    // The stack proper lies below the argument strings; nothing runs above them.
    const auto parts = outside(start, end, secrets);
    if (!parts.empty() && parts.front().first == start) {
      thread.stack = {start, read_range(process, start, parts.front().second)};
    }
    threads.push_back(std::move(thread));
  }
  return threads;
}

// The code around the crashing instruction, unless a stack already holds it.
auto collect_code(platform::process_reader& process, const std::vector<mapping>& maps, std::uint64_t pc,
                  const std::vector<thread_state>& threads, std::pair<std::uint64_t, std::uint64_t> secrets)
    -> std::vector<memory_block> {
  std::vector<memory_block> code;
  const auto* m = find_mapping(maps, pc);
  if (m == nullptr) return code;
  const std::uint64_t start = std::max(m->start, pc - std::min(pc, k_code_around_pc));
  const std::uint64_t end = m->end - pc > k_code_around_pc ? pc + k_code_around_pc : m->end;
  const bool overlaps = std::any_of(threads.begin(), threads.end(), [&](const thread_state& t) {
    return !t.stack.bytes.empty() && start < t.stack.start + t.stack.bytes.size() && t.stack.start < end;
  });
  if (overlaps) return code;
  for (const auto& [from, to] : outside(start, end, secrets)) {
    auto bytes = read_range(process, from, to);
    if (!bytes.empty()) code.push_back({from, std::move(bytes)});
  }
  return code;
}

auto collect_system() -> system_facts {
  system_facts facts;
  std::tie(facts.level, facts.revision) = processor_level_revision();
  facts.processors = static_cast<std::uint8_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_CONF), 1, 255));
  utsname name{};
  uname(&name);
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  facts.major = major;
  facts.minor = minor;
  facts.patch = patch;
  facts.version_text = std::string(name.release) + " " + name.version + " " + name.machine;
  facts.cpu = cpu_words();
  return facts;
}

auto collect(platform::process_reader& process, const crash_request& request) -> process_state {
  process_state state;
  state.maps = process.proc_file("maps");
  const auto maps = parse_maps(state.maps);
  const auto secrets = secret_range(process, maps);
  state.threads = collect_threads(process, request, maps, secrets);
  state.code = collect_code(process, maps, instruction_pointer(request.context), state.threads, secrets);
  state.modules = collect_modules(process, maps);
  state.system = collect_system();
  state.auxv = process.proc_file("auxv");
  state.status = process.proc_file("status");
  // Of the command line only the program: an argument can be a link that
  // carries a one-time code.
  const auto cmdline = process.proc_file("cmdline");
  state.program = cmdline.substr(0, cmdline.find('\0') + 1);
  // The time of the crash, not of the writing: the report is dated by it.
  const auto stamp = request.fault_wall_time_ns != 0 ? request.fault_wall_time_ns / 1'000'000'000u
                                                     : static_cast<std::uint64_t>(std::time(nullptr));
  state.time_stamp = static_cast<std::uint32_t>(stamp);
  return state;
}

// Writing: one function per stream, from the collected state alone.

auto to_descriptor(location where) -> location_descriptor {
  return {where.size, where.rva};
}

// A list stream: a 32-bit count, then the records.
template <typename Record>
auto write_list(dump_buffer& out, const std::vector<Record>& records) -> location {
  out.align();
  const auto at = out.offset();
  out.put(static_cast<std::uint32_t>(records.size()));
  for (const auto& record : records) out.put(record);
  return {out.offset() - at, at};
}

// The threads' contexts and the memory the dump carries: each thread's
// context followed by its stack, the crashing thread's context when it was
// not among the threads, then the code around the crashing instruction.
struct written_memory {
  std::vector<thread_record> threads;
  std::vector<memory_descriptor> ranges;
  location crash_context;
};

auto write_contexts_and_memory(dump_buffer& out, const process_state& state, const crash_request& request)
    -> written_memory {
  written_memory written;
  for (const auto& t : state.threads) {
    thread_record record{};
    record.thread_id = t.tid;
    const auto context = out.append(context_record(t.context));
    record.thread_context = to_descriptor(context);
    if (t.tid == static_cast<std::uint32_t>(request.tid)) written.crash_context = context;
    if (!t.stack.bytes.empty()) {
      record.stack = {t.stack.start, to_descriptor(out.append(t.stack.bytes))};
      written.ranges.push_back(record.stack);
    }
    written.threads.push_back(record);
  }
  if (written.crash_context.size == 0) written.crash_context = out.append(context_record(request.context));
  for (const auto& block : state.code) written.ranges.push_back({block.start, to_descriptor(out.append(block.bytes))});
  return written;
}

// The modules' names and CodeView records (ELF build ids) first, then the list.
auto write_module_list(dump_buffer& out, const std::vector<module_info>& modules) -> location {
  std::vector<module_record> records;
  for (const auto& m : modules) {
    module_record record{};
    record.base_of_image = m.base;
    record.size_of_image = static_cast<std::uint32_t>(m.end - m.base);
    record.module_name_rva = out.string(m.path);
    std::string cv(sizeof k_elf_cv_signature, '\0');
    std::memcpy(cv.data(), &k_elf_cv_signature, sizeof k_elf_cv_signature);
    record.cv_record = to_descriptor(out.append(cv + m.build_id));
    records.push_back(record);
  }
  return write_list(out, records);
}

// The signal as code, si_code as flags, the fault address.
auto write_exception(dump_buffer& out, const crash_request& request, location crash_context) -> location {
  exception_stream record{};
  record.thread_id = static_cast<std::uint32_t>(request.tid);
  record.exception.exception_code = static_cast<std::uint32_t>(request.signo);
  record.exception.exception_flags = static_cast<std::uint32_t>(request.code);
  record.exception.exception_address = request.fault_address;
  record.thread_context = to_descriptor(crash_context);
  return out.append(&record, sizeof record);
}

auto write_system_info(dump_buffer& out, const system_facts& system) -> location {
  system_info_record record{};
  record.csd_version_rva = out.string(system.version_text);
  record.processor_architecture = k_architecture;
  record.processor_level = system.level;
  record.processor_revision = system.revision;
  record.number_of_processors = system.processors;
  record.major_version = system.major;
  record.minor_version = system.minor;
  record.build_number = system.patch;
  record.platform_id = k_platform_linux;
  std::copy(system.cpu.begin(), system.cpu.end(), record.cpu);
  return out.append(&record, sizeof record);
}

auto write_dump(const process_state& state, const crash_request& request) -> std::string {
  dump_buffer out;
  // Header and directory come first and are filled in at the end.
  constexpr std::uint32_t k_streams = 9;
  const auto header_at = out.reserve(sizeof(dump_header));
  const auto directory_at = out.reserve(k_streams * sizeof(directory_entry));

  const auto memory = write_contexts_and_memory(out, state, request);
  const std::array<directory_entry, k_streams> directory{{
      {k_thread_list, to_descriptor(write_list(out, memory.threads))},
      {k_module_list, to_descriptor(write_module_list(out, state.modules))},
      {k_memory_list, to_descriptor(write_list(out, memory.ranges))},
      {k_exception, to_descriptor(write_exception(out, request, memory.crash_context))},
      {k_system_info, to_descriptor(write_system_info(out, state.system))},
      // Linux's own streams, as the kernel shows them.
      {k_linux_maps, to_descriptor(out.append(state.maps))},
      {k_linux_auxv, to_descriptor(out.append(state.auxv))},
      {k_linux_status, to_descriptor(out.append(state.status))},
      {k_linux_cmd_line, to_descriptor(out.append(state.program))},
  }};

  dump_header header{};
  header.signature = k_signature;
  header.version = k_version;
  header.stream_count = k_streams;
  header.stream_directory_rva = directory_at;
  header.time_date_stamp = state.time_stamp;
  out.patch(header_at, header);
  out.patch(directory_at, directory);
  return out.take();
}

}  // namespace

auto write_minidump(platform::process_reader& process, const crash_request& request) -> std::string {
  return write_dump(collect(process, request), request);
}

}  // namespace dorvan::services::crash
