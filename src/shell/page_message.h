#pragma once
// What the bridge's isolated script world posts for one page call, besides
// the facts about the calling frame that it adds itself: the call, either as
// JSON text
//   {"id": <unsigned>, "cmd": <string>, "key": <string>, "payload": <any>}
// (with "bytes": <Base64 text> in place of "payload" for a raw byte payload),
// or, for arguments that carry a large string, as a structured value of the
// same shape whose payload is a flat object of scalars.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/ipc.h"

namespace dorvan::shell {

struct page_message {
  std::uint64_t id;
  std::string command;
  std::string invoke_key;
  std::variant<nlohmann::json, bytes> args;
};

// A message that cannot be run. With an id it is still answered, with
// `reason` as the refusal; without one it can only be reported.
// The invoke key, when it can be read, decides as for any call whether the
// page hears back at all.
struct unusable_message {
  std::optional<std::uint64_t> id;
  std::optional<std::string> invoke_key;
  std::string reason;
};

using parsed_message = std::expected<page_message, unusable_message>;

// The calling frame and a call in JSON text form in one text, as the
// isolated world posts them for calls without a large string (one string
// crosses to this process for less than an array of four values):
//   <"1" top document | "0" sub-frame><frame origin>\n<frame location>\n<call>
// A serialised origin or location holds no line break, so the first two end
// where the page's call text begins; the call is what the page controls.
struct framed_text {
  bool top_document;
  std::string_view origin;
  std::string_view location;
  std::string_view call;
};

// Empty when `text` is not of that shape.
auto split_framed_text(std::string_view text) -> std::optional<framed_text>;

// How deep a call may nest, counting the call object itself.
inline constexpr int k_max_nesting = 512;

// The JSON text form. A missing payload means an empty object. A message
// whose top-level "id" is an unsigned integer is answerable; it is unusable
// (with that id) when "cmd" or "key" is missing or not a string, when a
// "bytes" member is not valid Base64, or when it nests deeper than
// k_max_nesting. Lone UTF-16 surrogates escaped in strings read as U+FFFD.
auto parse_page_message(std::string_view text) -> parsed_message;

// The structured form, as the transport read it from the engine. Member
// names and strings are UTF-8 as the engine gave them; `value` is empty for a
// member that is not a string, a finite number, a boolean or null, or that
// could not be read back under the name the engine listed (names holding NUL
// or lone surrogates).
struct structured_member {
  std::string name;
  std::optional<nlohmann::json> value;
};
struct structured_call {
  std::optional<double> id;  // empty when "id" is not a number
  std::optional<std::string> command;
  std::optional<std::string> invoke_key;
  bool payload_is_object = false;  // a plain object, not an array
  std::vector<structured_member> payload;
};

// The same rules as the text form; strings and names that are not valid
// UTF-8 are repaired (U+FFFD), and a member that could not be read makes the
// call unusable.
auto parse_structured_message(structured_call call) -> parsed_message;

}  // namespace dorvan::shell
