#pragma once
// Random bytes from the operating system's entropy source. Thread-safe.

#include <cstddef>
#include <memory>
#include <span>

namespace dorvan::platform {

class entropy {
 public:
  virtual ~entropy() = default;
  // Fills the buffer completely; aborts the process if the system source fails,
  // since nothing that needs these bytes can go on safely without them.
  virtual void fill(std::span<std::byte> out) = 0;
};

auto system_entropy() -> entropy&;

}  // namespace dorvan::platform
