#pragma once
// Test double of the running instance: records every hand-over and answers
// with a set result.

#include <string>
#include <vector>

#include "platform/instance.h"

namespace dorvan::platform {

class fake_instance_bus final : public instance_bus {
 public:
  struct request {
    std::string id;
    std::vector<std::string> links;
    friend bool operator==(const request&, const request&) = default;
  };

  auto hand_over(std::string_view id, const std::vector<std::string>& links) -> bool override {
    requests.push_back({std::string(id), links});
    return running;
  }

  bool running = false;  // whether an instance takes the hand-over
  std::vector<request> requests;
};

}  // namespace dorvan::platform
