#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/entropy.h"

namespace dorvan::platform {
namespace {

class linux_entropy final : public entropy {
 public:
  void fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const auto n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

auto system_entropy() -> entropy& {
  // Never destroyed: a thread that outlives the program's static objects
  // (a report stuck in its request at exit) may still call it.
  static auto* instance = new linux_entropy;
  return *instance;
}

}  // namespace dorvan::platform
