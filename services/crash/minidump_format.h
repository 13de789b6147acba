#pragma once
// Records of the public minidump format whose layout is fixed byte for byte
// and that the writer fills as structs. Declared on every architecture so
// that their layout is checked where the tests run.

#include <cstddef>
#include <cstdint>

namespace dorvan::services::crash {

// The records are laid out with 4-byte packing, as the format defines them:
// a 64-bit field may sit on a 4-byte boundary (the module record's reserved
// fields, a memory descriptor after a list's count).
#pragma pack(push, 4)

// Where a piece of the dump lies: its size and its offset from the start.
struct location_descriptor {
  std::uint32_t data_size;
  std::uint32_t rva;
};
static_assert(sizeof(location_descriptor) == 8);

struct memory_descriptor {
  std::uint64_t start_of_memory_range;
  location_descriptor memory;
};
static_assert(sizeof(memory_descriptor) == 16);

struct dump_header {
  std::uint32_t signature;
  std::uint32_t version;
  std::uint32_t stream_count;
  std::uint32_t stream_directory_rva;
  std::uint32_t checksum;
  std::uint32_t time_date_stamp;
  std::uint64_t flags;
};
static_assert(sizeof(dump_header) == 32);

struct directory_entry {
  std::uint32_t stream_type;
  location_descriptor location;
};
static_assert(sizeof(directory_entry) == 12);

// One entry of the thread list, which is a 32-bit count and the entries.
struct thread_record {
  std::uint32_t thread_id;
  std::uint32_t suspend_count;
  std::uint32_t priority_class;
  std::uint32_t priority;
  std::uint64_t teb;
  memory_descriptor stack;
  location_descriptor thread_context;
};
static_assert(sizeof(thread_record) == 48);

// One entry of the module list, which is a 32-bit count and the entries.
struct module_record {
  std::uint64_t base_of_image;
  std::uint32_t size_of_image;
  std::uint32_t checksum;
  std::uint32_t time_date_stamp;
  std::uint32_t module_name_rva;
  std::uint32_t version_info[13];
  location_descriptor cv_record;
  location_descriptor misc_record;
  std::uint64_t reserved0;
  std::uint64_t reserved1;
};
static_assert(sizeof(module_record) == 108);
static_assert(offsetof(module_record, cv_record) == 76);
static_assert(offsetof(module_record, reserved0) == 92);

struct exception_record {
  std::uint32_t exception_code;
  std::uint32_t exception_flags;
  std::uint64_t nested_record;
  std::uint64_t exception_address;
  std::uint32_t number_parameters;
  std::uint32_t unused_alignment;
  std::uint64_t exception_information[15];
};
static_assert(sizeof(exception_record) == 152);

struct exception_stream {
  std::uint32_t thread_id;
  std::uint32_t alignment;
  exception_record exception;
  location_descriptor thread_context;
};
static_assert(sizeof(exception_stream) == 168);

struct system_info_record {
  std::uint16_t processor_architecture;
  std::uint16_t processor_level;
  std::uint16_t processor_revision;
  std::uint8_t number_of_processors;
  std::uint8_t product_type;
  std::uint32_t major_version;
  std::uint32_t minor_version;
  std::uint32_t build_number;
  std::uint32_t platform_id;
  std::uint32_t csd_version_rva;
  std::uint16_t suite_mask;
  std::uint16_t reserved2;
  // On x86: the vendor id (three words), the version information, the
  // feature information and the AMD extended features; zero elsewhere.
  std::uint32_t cpu[6];
};
static_assert(sizeof(system_info_record) == 56);
static_assert(offsetof(system_info_record, major_version) == 8);
static_assert(offsetof(system_info_record, cpu) == 32);

#pragma pack(pop)

// CONTEXT_AMD64 | CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS |
// CONTEXT_FLOATING_POINT
inline constexpr std::uint32_t k_context_amd64_full = 0x0010000f;

// The AMD64 thread context, 1232 bytes: the home addresses (left zero), flags
// and mxcsr, the segment selectors, eflags, the debug registers (zero), the
// integer registers in the order rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
// r8-r15, then rip, the 512-byte FXSAVE area, and the vector and branch
// registers after it (zero).
struct context_amd64 {
  std::uint64_t home[6];
  std::uint32_t context_flags;
  std::uint32_t mx_csr;
  std::uint16_t cs, ds, es, fs, gs, ss;
  std::uint32_t eflags;
  std::uint64_t dr[6];  // dr0-dr3, dr6, dr7
  std::uint64_t integer[16];
  std::uint64_t rip;
  std::uint8_t flt_save[512];
  std::uint64_t vector_register[26][2];
  std::uint64_t vector_control;
  std::uint64_t debug_control;
  std::uint64_t last_branch_to_rip;
  std::uint64_t last_branch_from_rip;
  std::uint64_t last_exception_to_rip;
  std::uint64_t last_exception_from_rip;
};
static_assert(offsetof(context_amd64, context_flags) == 48);
static_assert(offsetof(context_amd64, cs) == 56);
static_assert(offsetof(context_amd64, eflags) == 68);
static_assert(offsetof(context_amd64, integer) == 120);
static_assert(offsetof(context_amd64, rip) == 248);
static_assert(offsetof(context_amd64, flt_save) == 256);
static_assert(sizeof(context_amd64) == 1232);

// CONTEXT_ARM64 | CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT
inline constexpr std::uint32_t k_context_arm64_full = 0x00400007;

// The ARM64 thread context, 912 bytes: flags and cpsr, x0-x28, fp and lr
// (x[29], x[30]), sp, pc, the 32 SIMD registers of 128 bits, fpcr and fpsr
// after them, then the debug registers (left zero).
struct context_arm64 {
  std::uint32_t context_flags;
  std::uint32_t cpsr;
  std::uint64_t x[31];
  std::uint64_t sp;
  std::uint64_t pc;
  std::uint64_t v[32][2];  // low, high half of each
  std::uint32_t fpcr;
  std::uint32_t fpsr;
  std::uint32_t bcr[8];
  std::uint64_t bvr[8];
  std::uint32_t wcr[2];
  std::uint64_t wvr[2];
};
static_assert(sizeof(context_arm64) == 912);

}  // namespace dorvan::services::crash
