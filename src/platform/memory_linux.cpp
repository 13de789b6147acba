#include "platform/memory.h"

#include <malloc.h>

namespace dorvan::platform {

auto keep_large_blocks_apart() -> bool {
  // A threshold set once is no longer adjusted by frees; the heap's top is
  // given back past 1 MiB as well.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_own_mapping_bytes)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(k_own_mapping_bytes)) == 1;
}

}  // namespace dorvan::platform
