#pragma once
// What the bridge's isolated script world posts for one page call, besides
// the facts about the calling frame that it adds itself: the call as JSON
// text
//   {"id": <unsigned>, "cmd": <string>, "key": <string>, "payload": <any>}
// (with "bytes": <Base64 text> in place of "payload" for a raw byte payload).
// Large strings of an object payload may travel outside the JSON text, as
// they are: the header then lists them as
//   "raw": [[<member name>, <length in UTF-16 code units>], ...]
// and each follows it, in that order, after a line break of its own:
//   <header>\n<text of the first>\n<text of the second>...

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The calling frame and the call in one text, as the isolated world posts
// them (one string crosses to this process for less than an array of four
// values):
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

// A missing payload means an empty object. A message whose header has an
// unsigned integer "id" at its top level is answerable; it is unusable (with
// that id) when "cmd" or "key" is missing or not a string, when a "bytes"
// member is not valid Base64, when it nests deeper than k_max_nesting, or
// when its raw strings do not match their list (a member named twice, a
// payload that is no object, lengths that do not add up to the text that
// follows). Lone UTF-16 surrogates escaped in strings read as U+FFFD; raw
// text that is not UTF-8 is repaired the same way.
auto parse_page_message(std::string_view text) -> parsed_message;

}  // namespace dorvan::shell
