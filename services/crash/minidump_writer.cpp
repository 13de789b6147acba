#include "services/crash/minidump_writer.h"

#include <elf.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string_view>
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

struct memory_range {
  std::uint64_t start = 0;
  location where;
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

  // A length-prefixed UTF-16LE string; the names written here are ASCII or
  // UTF-8 paths, whose bytes above 0x7f are carried over one by one.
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
constexpr std::size_t k_context_size = 1232;

auto stack_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.rsp;
}
auto instruction_pointer(const platform::cpu_context& c) -> std::uint64_t {
  return c.regs.rip;
}

// The AMD64 context record: control, integer, segment and floating-point
// registers (the FXSAVE area as the kernel keeps it).
auto context_record(const platform::cpu_context& c) -> std::string {
  std::string out(k_context_size, '\0');
  auto at = [&](std::size_t offset, auto value) { std::memcpy(out.data() + offset, &value, sizeof value); };
  at(48, std::uint32_t{0x0010000f});
  at(52, std::uint32_t{c.fpregs.mxcsr});
  const std::array<std::uint16_t, 6> segments{
      static_cast<std::uint16_t>(c.regs.cs), static_cast<std::uint16_t>(c.regs.ds),
      static_cast<std::uint16_t>(c.regs.es), static_cast<std::uint16_t>(c.regs.fs),
      static_cast<std::uint16_t>(c.regs.gs), static_cast<std::uint16_t>(c.regs.ss)};
  std::memcpy(out.data() + 56, segments.data(), sizeof segments);
  at(68, static_cast<std::uint32_t>(c.regs.eflags));
  const std::array<std::uint64_t, 17> integers{c.regs.rax, c.regs.rcx, c.regs.rdx, c.regs.rbx, c.regs.rsp, c.regs.rbp,
                                               c.regs.rsi, c.regs.rdi, c.regs.r8,  c.regs.r9,  c.regs.r10, c.regs.r11,
                                               c.regs.r12, c.regs.r13, c.regs.r14, c.regs.r15, c.regs.rip};
  std::memcpy(out.data() + 120, integers.data(), sizeof integers);
  static_assert(sizeof c.fpregs == 512);
  std::memcpy(out.data() + 256, &c.fpregs, sizeof c.fpregs);
  return out;
}

void cpu_vendor(dump_buffer& out) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(0, &eax, &ebx, &ecx, &edx);
  out.put(ebx);
  out.put(edx);
  out.put(ecx);
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  out.put(eax);
  out.put(edx);
  out.put(std::uint32_t{0});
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
  std::string out(sizeof record, '\0');
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

void cpu_vendor(dump_buffer& out) {
  for (int i = 0; i < 6; ++i) out.put(std::uint32_t{0});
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

void write_descriptor(dump_buffer& out, const memory_range& range) {
  out.put<std::uint64_t>(range.start);
  out.put(range.where.size);
  out.put(range.where.rva);
}

auto kernel_versions() -> std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string> {
  utsname name{};
  uname(&name);
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
  std::string text = std::string(name.release) + " " + name.version + " " + name.machine;
  return {major, minor, patch, std::move(text)};
}

}  // namespace

auto write_minidump(platform::process_reader& process, const crash_request& request) -> std::string {
  const auto maps_text = process.proc_file("maps");
  const auto maps = parse_maps(maps_text);

  dump_buffer out;
  // Header and directory; both are filled in at the end.
  constexpr std::uint32_t k_streams = 9;
  const auto header_at = out.reserve(32);
  const auto directory_at = out.reserve(k_streams * 12);
  std::vector<std::pair<std::uint32_t, location>> directory;

  // Thread contexts and stacks.
  struct thread_entry {
    std::uint32_t tid = 0;
    location context;
    memory_range stack;
  };
  std::vector<thread_entry> threads;
  std::vector<memory_range> memory;
  // The argument and environment strings (a DSN's key, a proxy password, a
  // link's one-time code) stay out of every range written. Without their
  // bounds nothing of the main thread's stack mapping is written.
  std::pair<std::uint64_t, std::uint64_t> secrets{0, 0};
  if (const auto strings = argument_strings(process)) {
    secrets = *strings;
  } else {
    for (const auto& m : maps)
      if (m.path == "[stack]") secrets = {m.start, m.end};
  }
  location crash_context;
  for (const pid_t tid : process.threads()) {
    std::optional<platform::cpu_context> context;
    if (tid == request.tid) {
      context = request.context;
    } else {
      context = process.registers(tid);
    }
    if (!context) continue;
    thread_entry entry{static_cast<std::uint32_t>(tid), out.append(context_record(*context)), {}};
    if (tid == request.tid) crash_context = entry.context;
    const auto [start, end] = stack_range(maps, stack_pointer(*context));
    // The stack proper lies below the argument strings; nothing runs above them.
    const auto parts = outside(start, end, secrets);
    if (!parts.empty() && parts.front().first == start) {
      const auto bytes = read_range(process, start, parts.front().second);
      if (!bytes.empty()) {
        entry.stack = {start, out.append(bytes)};
        memory.push_back(entry.stack);
      }
    }
    threads.push_back(entry);
  }
  // The crashing thread's context even when it was not among the threads.
  if (crash_context.size == 0) {
    crash_context = out.append(context_record(request.context));
  }
  // The code around the crashing instruction.
  const auto pc = instruction_pointer(request.context);
  if (const auto* m = find_mapping(maps, pc)) {
    const std::uint64_t start = std::max(m->start, pc - std::min(pc, k_code_around_pc));
    const std::uint64_t end = m->end - pc > k_code_around_pc ? pc + k_code_around_pc : m->end;
    const bool overlaps = std::any_of(memory.begin(), memory.end(), [&](const memory_range& r) {
      return start < r.start + r.where.size && r.start < end;
    });
    if (!overlaps) {
      for (const auto& [from, to] : outside(start, end, secrets)) {
        const auto bytes = read_range(process, from, to);
        if (!bytes.empty()) memory.push_back({from, out.append(bytes)});
      }
    }
  }

  // Thread list.
  {
    out.align();
    const auto at = out.offset();
    out.put(static_cast<std::uint32_t>(threads.size()));
    for (const auto& t : threads) {
      out.put(t.tid);
      out.put(std::uint32_t{0});  // suspend count
      out.put(std::uint32_t{0});  // priority class
      out.put(std::uint32_t{0});  // priority
      out.put(std::uint64_t{0});  // thread environment block
      write_descriptor(out, t.stack);
      out.put(t.context.size);
      out.put(t.context.rva);
    }
    directory.push_back({k_thread_list, {out.offset() - at, at}});
  }

  // Module list: names and CodeView records (ELF build ids) first.
  {
    const auto modules = collect_modules(process, maps);
    std::vector<std::pair<std::uint32_t, location>> names_and_records;
    for (const auto& m : modules) {
      const auto name = out.string(m.path);
      std::string record(4, '\0');
      std::memcpy(record.data(), &k_elf_cv_signature, 4);
      record += m.build_id;
      names_and_records.push_back({name, out.append(record)});
    }
    out.align();
    const auto at = out.offset();
    out.put(static_cast<std::uint32_t>(modules.size()));
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const auto& m = modules[i];
      out.put<std::uint64_t>(m.base);
      out.put(static_cast<std::uint32_t>(m.end - m.base));
      out.put(std::uint32_t{0});  // checksum
      out.put(std::uint32_t{0});  // time stamp
      out.put(names_and_records[i].first);
      for (int f = 0; f < 13; ++f) out.put(std::uint32_t{0});  // version information
      out.put(names_and_records[i].second.size);
      out.put(names_and_records[i].second.rva);
      out.put(std::uint64_t{0});  // misc record
      out.put(std::uint64_t{0});  // reserved
      out.put(std::uint64_t{0});
    }
    directory.push_back({k_module_list, {out.offset() - at, at}});
  }

  // Memory list.
  {
    out.align();
    const auto at = out.offset();
    out.put(static_cast<std::uint32_t>(memory.size()));
    for (const auto& range : memory) write_descriptor(out, range);
    directory.push_back({k_memory_list, {out.offset() - at, at}});
  }

  // Exception: the signal as code, si_code as flags, the fault address.
  {
    out.align();
    const auto at = out.offset();
    out.put(static_cast<std::uint32_t>(request.tid));
    out.put(std::uint32_t{0});
    out.put(static_cast<std::uint32_t>(request.signo));
    out.put(static_cast<std::uint32_t>(request.code));
    out.put(std::uint64_t{0});  // nested exception record
    out.put<std::uint64_t>(request.fault_address);
    out.put(std::uint32_t{0});  // parameters
    out.put(std::uint32_t{0});
    for (int i = 0; i < 15; ++i) out.put(std::uint64_t{0});
    out.put(crash_context.size);
    out.put(crash_context.rva);
    directory.push_back({k_exception, {out.offset() - at, at}});
  }

  // System information.
  {
    const auto [major, minor, patch, text] = kernel_versions();
    const auto version_text = out.string(text);
    out.align();
    const auto at = out.offset();
    const auto [level, revision] = processor_level_revision();
    out.put(k_architecture);
    out.put(level);
    out.put(revision);
    out.put(static_cast<std::uint8_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_CONF), 1, 255)));
    out.put(std::uint8_t{0});  // product type
    out.put(major);
    out.put(minor);
    out.put(patch);
    out.put(k_platform_linux);
    out.put(version_text);
    out.put(std::uint16_t{0});  // suite mask
    out.put(std::uint16_t{0});
    cpu_vendor(out);
    directory.push_back({k_system_info, {out.offset() - at, at}});
  }

  // Linux's own streams, as the kernel shows them.
  directory.push_back({k_linux_maps, out.append(maps_text)});
  directory.push_back({k_linux_auxv, out.append(process.proc_file("auxv"))});
  directory.push_back({k_linux_status, out.append(process.proc_file("status"))});
  // Of the command line only the program: an argument can be a link that
  // carries a one-time code.
  const auto cmdline = process.proc_file("cmdline");
  directory.push_back({k_linux_cmd_line, out.append(cmdline.substr(0, cmdline.find('\0') + 1))});

  out.patch(header_at + 0, k_signature);
  out.patch(header_at + 4, k_version);
  out.patch(header_at + 8, static_cast<std::uint32_t>(directory.size()));
  out.patch(header_at + 12, directory_at);
  out.patch(header_at + 16, std::uint32_t{0});
  // The time of the crash, not of the writing: the report is dated by it.
  const auto stamp = request.fault_wall_time_ns != 0 ? request.fault_wall_time_ns / 1'000'000'000u
                                                     : static_cast<std::uint64_t>(std::time(nullptr));
  out.patch(header_at + 20, static_cast<std::uint32_t>(stamp));
  out.patch(header_at + 24, std::uint64_t{0});
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const auto at = directory_at + static_cast<std::uint32_t>(i * 12);
    out.patch(at, directory[i].first);
    out.patch(at + 4, directory[i].second.size);
    out.patch(at + 8, directory[i].second.rva);
  }
  return out.take();
}

}  // namespace dorvan::services::crash
