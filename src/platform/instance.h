#pragma once
// The running instance of the application on the user's session bus. The
// instance owns the application id there as a bus name and exports a method
// of its own that takes a later start's links as the byte strings that start
// was given (no file objects, no re-encoding), each hand-over marked with an
// id of its own so that the instance takes it once. A later start hands its
// links to that instance instead of opening a second window.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::platform {

// What became of a hand-over.
enum class hand_over_result {
  delivered,    // the running instance took the links
  busy,         // the call waits in the running instance's queue: it takes the links when it answers
  no_instance,  // nobody owns the name (or its owner left without answering): start as the instance
  unavailable,  // the name's owner takes no hand-over (another program owns it)
  no_bus,       // no session bus: every start runs on its own
};

// What became of an attempt to become the running instance.
enum class claim_result {
  claimed,  // this process owns the name and takes hand-overs
  taken,    // another process owns the name
  no_bus,
};

// A hand-over as the running instance receives it.
struct hand_over_request {
  std::vector<std::string> links;  // as the later start was given them, in order
  std::string activation_token;    // lets our window take the focus; may be empty
};

class instance_bus {
 public:
  virtual ~instance_bus() = default;

  // Hands `links` to the instance that owns `id` (with no links: asks it to
  // come to the front) and waits for its answer. `hand_over_id` marks this
  // hand-over: the instance takes a hand-over with the same id once, however
  // often it arrives. Main thread, before the shell runs.
  virtual auto hand_over(std::string_view id, const std::vector<std::string>& links, std::string_view hand_over_id)
      -> hand_over_result = 0;

  // Exports the hand-over method and asks for the name `id`, without
  // queueing for it. Hand-overs that arrive are kept until `receive` is
  // given a receiver. Main thread, before the shell runs.
  virtual auto claim(std::string_view id) -> claim_result = 0;

  // Gives each hand-over to `receiver`, on the main thread's event loop,
  // first those kept since the claim. Main thread.
  virtual void receive(std::function<void(hand_over_request)> receiver) = 0;

  // From now on a hand-over that arrives is neither answered nor taken: its
  // caller sees this instance end without an answer and starts as the
  // instance itself. For a process that still runs its event loop while it
  // ends, after its windows are gone. Main thread.
  virtual void hold() = 0;

  // Gives the name up, so that a process started for a restart becomes the
  // running instance. Main thread.
  virtual void release() = 0;
};

// The session bus. The connection is the process's shared one, which the
// toolkit's application object uses too.
auto make_session_instance_bus() -> std::unique_ptr<instance_bus>;

// The ids of the hand-overs an instance has taken, so that one arriving
// again is dropped. Keeps the latest k_kept ids of at most k_id_size bytes
// each (a longer id is cut), so its size is bounded whatever arrives.
class hand_over_ledger {
 public:
  static constexpr std::size_t k_kept = 256;
  static constexpr std::size_t k_id_size = 64;

  // True the first time `id` is seen (an empty id always counts as new).
  auto first_time(std::string_view id) -> bool {
    if (id.empty()) return true;
    const std::string key(id.substr(0, k_id_size));
    for (const auto& seen : m_seen) {
      if (seen == key) return false;
    }
    if (m_seen.size() == k_kept) m_seen.pop_front();
    m_seen.push_back(key);
    return true;
  }

 private:
  std::deque<std::string> m_seen;
};

}  // namespace dorvan::platform
