#pragma once
// Deterministic entropy for tests: yields 0x01, 0x02, ... and counts requests.

#include <atomic>

#include "platform/entropy.h"

namespace dorvan::platform {

class fake_entropy final : public entropy {
 public:
  void fill(std::span<std::byte> out) override {
    ++m_calls;
    for (auto& b : out) b = static_cast<std::byte>(++m_next);
  }
  int calls() const { return m_calls; }

 private:
  std::atomic<int> m_calls{0};
  unsigned char m_next = 0;
};

}  // namespace dorvan::platform
