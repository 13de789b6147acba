/*
 * Lets code that uses an instance_bus run without a session bus. A test queues results first, runs
 * the code, then reads the public logs and counters. It plays an incoming hand-over by calling the
 * stored receiver itself. Nothing is locked, so calls and reads must not overlap across threads.
 */
#pragma once
// Test double of the running instance: records every hand-over and claim and
// answers each with the next of a list of set results (the last one repeats).

#include <deque>
#include <string>
#include <vector>

#include "platform/instance.h"

namespace dorvan::platform {

class fake_instance_bus final : public instance_bus {
 public:
  struct request {
    std::string id;
    std::vector<std::string> links;
    std::string hand_over_id;
    friend bool operator==(const request&, const request&) = default;
  };

  auto hand_over(std::string_view id, const std::vector<std::string>& links, std::string_view hand_over_id)
      -> hand_over_result override {
    requests.push_back({std::string(id), links, std::string(hand_over_id)});
    return next(hand_over_results, hand_over_result::no_instance);
  }
  auto claim(std::string_view id) -> claim_result override {
    claims.emplace_back(id);
    return next(claim_results, claim_result::claimed);
  }
  void receive(std::function<void(hand_over_request)> r) override { receiver = std::move(r); }
  void hold() override { ++holds; }
  void release() override { ++releases; }

  std::deque<hand_over_result> hand_over_results;
  std::deque<claim_result> claim_results;
  std::vector<request> requests;
  std::vector<std::string> claims;
  // Empty until receive() is called; invoking it before then throws std::bad_function_call.
  std::function<void(hand_over_request)> receiver;
  int holds = 0;
  int releases = 0;

 private:
  // With {busy, delivered} queued, the first call gets busy and later ones delivered, as the last
  // entry is not popped. An empty queue gives `otherwise`.
  template <typename T>
  static auto next(std::deque<T>& results, T otherwise) -> T {
    if (results.empty()) return otherwise;
    const T value = results.front();
    if (results.size() > 1) results.pop_front();
    return value;
  }
};

}  // namespace dorvan::platform
