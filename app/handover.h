#pragma once
// A later start of the application only hands its links to the instance that
// runs already. It finds that out first, before it builds the application
// context, the permission table, the crash reporter, the webview or any
// window, so that handing a link over costs little more than asking.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance.h"

namespace dorvan {

// The links among a start's arguments (the process's arguments without the
// program name): every argument that parses as a URL, as it was given, in
// order.
auto link_arguments(const std::vector<std::string>& arguments) -> std::vector<std::string>;

// What a start does about the running instance.
struct instance_decision {
  // Set when this start ends here with that status: its links went to the
  // running instance, or wait in its queue.
  std::optional<int> ended;
  // Whether this process is the running instance (owns the name and takes
  // later starts' hand-overs). False for a start that runs on its own.
  bool claimed = false;
  friend bool operator==(const instance_decision&, const instance_decision&) = default;
};

// Decides a start's course over `bus` under the application id `id`, with
// `hand_over_id` marking its hand-over. Without `may_claim` (the executable,
// before it loads the application) it only hands over: a start whose links
// reached the running instance ends with 0, also when that instance is too
// busy to answer in time (the links arrive when it does: one line on `err`
// says so); every other answer runs the application. With `may_claim` (the
// application, first thing) it becomes the running instance when nobody
// owns the name, hands over when somebody else became it meanwhile, and runs
// on its own, with one line on `err`, when the name's owner is not this
// application. The crash reporter always runs on. Main thread.
auto decide_instance(platform::instance_bus& bus, std::string_view id, const std::vector<std::string>& arguments,
                     std::string_view hand_over_id, bool may_claim, std::FILE* err) -> instance_decision;

// A fresh id for one start's hand-over: 32 hex digits from the system's
// random source.
auto new_hand_over_id() -> std::string;

// The executable's step: the same over the session bus, without claiming.
// Returns the exit status when the start ends here.
auto hand_over_to_running_instance(const std::vector<std::string>& arguments) -> std::optional<int>;

}  // namespace dorvan
