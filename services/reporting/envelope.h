#pragma once
// Envelopes of the error-reporting protocol: one JSON header line, then items,
// each a JSON header line and a payload. A payload is either `length` bytes
// (when the item header gives a length) or runs to the next newline.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::services::reporting {

struct envelope_item {
  nlohmann::json header;  // an object with at least a string "type"
  std::string payload;
  // Where the payload lies in the text it was read from.
  std::size_t payload_at = 0;
  std::size_t payload_size = 0;
  auto type() const -> std::string;
};

struct envelope {
  nlohmann::json header = nlohmann::json::object();
  std::vector<envelope_item> items;

  // The first item of type "event", or null.
  auto event_item() -> envelope_item*;
  // The text sent to the service. Every item header gets its payload's
  // length, so payloads may hold newlines.
  auto serialize() const -> std::string;
};

// Reads envelope text. Fails with a short reason when the header lines are
// not JSON objects, an item has no string type, or a length runs past the end.
// Without `payloads`, the items keep their headers only (for a caller that
// holds the text anyway and needs to know what it carries).
auto parse_envelope(std::string_view text, bool payloads = true) -> std::expected<envelope, std::string>;

// Now, in RFC 3339 in UTC with milliseconds ("2026-12-17T23:59:01.250Z").
auto timestamp_now() -> std::string;

// Whether the JSON text nests objects and arrays at most `max_depth` deep.
// Checked before parsing page-supplied JSON, whose reader recurses per level.
auto json_depth_within(std::string_view text, int max_depth) -> bool;
inline constexpr int k_max_json_depth = 512;

// The rate-limit category that an item type counts against ("event" counts as
// "error", "attachment" as "attachment", "session"/"sessions" as "session"...).
auto item_category(std::string_view item_type) -> std::string;

}  // namespace dorvan::services::reporting
