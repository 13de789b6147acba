#pragma once
// Records of the public minidump format whose layout is fixed byte for byte
// and that the writer fills as structs. Declared on every architecture so
// that their layout is checked where the tests run.

#include <cstddef>
#include <cstdint>

namespace dorvan::services::crash {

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
