#pragma once
// The running instance of the application on the user's session bus. The
// shell's application object owns the application id there as a bus name and
// exports the standard application interface (Activate, Open) under the
// object path made from the id; a later start asks that instance to take its
// links, or to come to the front, instead of opening a second window.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::platform {

class instance_bus {
 public:
  virtual ~instance_bus() = default;

  // Hands `links` to the instance that owns `id` on the session bus (with no
  // links: asks it to come to the front) and waits for its answer. False
  // when there is no session bus, no instance owns the name, or the instance
  // did not take the call; the caller then starts as the first instance.
  // Main thread, before the shell runs.
  virtual auto hand_over(std::string_view id, const std::vector<std::string>& links) -> bool = 0;
};

// The session bus. Its connection is kept for the life of the process, so
// that the shell's application object registers over the same connection
// rather than opening a second one.
auto make_session_instance_bus() -> std::unique_ptr<instance_bus>;

}  // namespace dorvan::platform
