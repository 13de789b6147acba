#pragma once
// What the page bridge posts for one page call, besides the facts about the
// calling frame that the web process module adds itself: the call as JSON
// text
//   {"id": <unsigned>, "cmd": <string>, "key": <string>, "payload": <any>}
// (with "bytes": <Base64 text> in place of "payload" for a raw byte payload).
// Large strings of an object payload may travel outside the JSON text, as
// they are: the header then lists them as
//   "raw": [[<member name>, <length in UTF-16 code units>], ...]
// and each follows it, in that order, after a line break of its own:
//   <header>\n<text of the first>\n<text of the second>...

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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

// The bytes that calls waiting for their answer hold together, within a
// budget: a call is admitted with its weight (its message's size and a share
// for its bookkeeping) and gives it back when its ticket goes, which may be
// after the budget itself has gone. Not thread-safe: one thread admits and
// drops the tickets (the transport's main thread).
class waiting_budget {
 public:
  using ticket = std::shared_ptr<void>;
  explicit waiting_budget(std::size_t limit) : m_limit(limit) {}

  // Empty, and nothing counted, when `weight` does not fit beside what waits.
  auto admit(std::size_t weight) -> std::optional<ticket> {
    if (weight > m_limit - std::min(*m_held, m_limit)) return std::nullopt;
    *m_held += weight;
    return ticket(nullptr, [held = m_held, weight](void*) { *held -= weight; });
  }
  auto held() const -> std::size_t { return *m_held; }

 private:
  std::size_t m_limit;
  std::shared_ptr<std::size_t> m_held = std::make_shared<std::size_t>(0);
};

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
