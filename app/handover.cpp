#include "app/handover.h"

#include <random>

#include "services/crash/crash_handler.h"
#include "services/deep_link/deep_link.h"
#include "shell/config.h"

namespace dorvan {
namespace {

// How often the application tries to become the running instance when the
// name's owner keeps leaving between the claim and the hand-over.
constexpr int k_claim_attempts = 5;

void say(std::FILE* err, const std::string& line) {
  std::fprintf(err, "dorvan-builder: %s\n", line.c_str());
  std::fflush(err);
}

}  // namespace

auto link_arguments(const std::vector<std::string>& arguments) -> std::vector<std::string> {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    if (services::deep_link::is_link_argument(argument)) links.push_back(argument);
  }
  return links;
}

auto decide_instance(platform::instance_bus& bus, std::string_view id, const std::vector<std::string>& arguments,
                     std::string_view hand_over_id, bool may_claim, std::FILE* err) -> instance_decision {
  using platform::claim_result;
  using platform::hand_over_result;
  // The crash reporter serves the process that started it, whatever runs.
  for (const auto& argument : arguments) {
    if (argument.starts_with(services::crash::k_crash_reporter_argument)) return {};
  }
  const auto links = link_arguments(arguments);
  for (int attempt = 0; attempt < (may_claim ? k_claim_attempts : 1); ++attempt) {
    if (may_claim) {
      const auto claimed = bus.claim(id);
      if (claimed == claim_result::claimed) return {.ended = std::nullopt, .claimed = true};
      if (claimed == claim_result::no_bus) return {};
    }
    switch (bus.hand_over(id, links, hand_over_id)) {
      case hand_over_result::delivered:
        return {.ended = 0};
      case hand_over_result::busy:
        // The call waits in the instance's queue: a start of our own would
        // deliver the links a second time once it answers.
        say(err, links.empty() ? "the running instance is busy; it comes to the front when it answers"
                               : "the running instance is busy; the link will arrive when it answers");
        return {.ended = 0};
      case hand_over_result::no_bus:
        return {};
      case hand_over_result::unavailable:
        if (may_claim) {
          say(err, "single-instance hand-over is not available: another program owns the name " + std::string(id) +
                       " on the session bus; this start runs on its own");
        }
        return {};
      case hand_over_result::no_instance:
        if (!may_claim) return {};
        break;  // the owner left: try to become the instance
    }
  }
  say(err, "single-instance hand-over is not available: the name " + std::string(id) +
               " keeps changing owners; this start runs on its own");
  return {};
}

auto new_hand_over_id() -> std::string {
  std::random_device source;
  std::string id;
  constexpr const char* k_hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const auto word = static_cast<std::uint32_t>(source());
    for (int shift = 28; shift >= 0; shift -= 4) id += k_hex[(word >> shift) & 0xf];
  }
  return id;
}

auto hand_over_to_running_instance(const std::vector<std::string>& arguments) -> std::optional<int> {
  // Kept for the life of the process: its connection is the shared one.
  static const auto bus = platform::make_session_instance_bus();
  return decide_instance(*bus, generated::built_in_config().identifier, arguments, new_hand_over_id(), false, stderr)
      .ended;
}

}  // namespace dorvan
