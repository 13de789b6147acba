#pragma once
// The text that the bridge's isolated script world posts for one page call:
// the calling frame's location, a newline, then the call as JSON,
//   {"id": <unsigned>, "cmd": <string>, "key": <string>, "payload": <any>}
// or with "bytes": <Base64 text> in place of "payload" for a raw byte payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace dorvan::shell {

struct page_message {
  std::string page_url;
  std::uint64_t id;
  std::string command;
  std::string invoke_key;
  std::variant<nlohmann::json, bytes> args;
};

// How deep the arguments of a call may nest.
inline constexpr int k_max_nesting = 512;

// Nullopt for anything that is not such a message (it cannot be answered, as
// it names no call id). A missing payload means an empty object; a "bytes"
// member that is not valid Base64, or arguments nested deeper than
// k_max_nesting, make the message invalid.
auto parse_page_message(std::string_view text) -> std::optional<page_message>;

}  // namespace dorvan::shell
