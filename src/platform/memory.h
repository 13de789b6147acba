#pragma once
// Large blocks go back to the system when they are freed. A page's call may
// carry tens of MiB through this process; by default the allocator raises
// the size from which it maps blocks of their own each time such a block is
// freed, and from then on keeps later ones of that size in its heap, where
// the process's memory stays at its highest after they are freed.

#include <cstddef>

namespace dorvan::platform {

// Blocks of at least this size are mapped on their own and unmapped when
// freed, whatever was freed before.
inline constexpr std::size_t k_own_mapping_bytes = 1024 * 1024;

// Fixes that size for the whole process. Call it once at start-up, before
// threads are started. Returns false when the allocator refused.
auto keep_large_blocks_apart() -> bool;

}  // namespace dorvan::platform
