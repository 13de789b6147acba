#pragma once
// What the client adds to every event before it goes out: the members it
// fills in, the scope it merges, and the size the service accepts.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::services::reporting {

// The largest event the service takes, as serialised JSON.
inline constexpr std::size_t k_max_event_bytes = 1024 * 1024;

// The name and version the client gives as its user agent and SDK.
inline constexpr std::string_view k_client_name = "dorvan.reporting";
inline constexpr std::string_view k_client_version = "1.0.0";

struct attachment {
  std::string filename;
  std::string content_type;
  std::string attachment_type;  // "event.attachment", "event.minidump"...
  std::string data;
};

// What is added to every event: breadcrumbs (oldest first, at most the
// configured number), tags, extra entries, contexts and attachments.
struct scope {
  std::vector<nlohmann::json> breadcrumbs;
  nlohmann::json tags = nlohmann::json::object();
  nlohmann::json extra = nlohmann::json::object();
  nlohmann::json contexts = nlohmann::json::object();
  std::vector<attachment> attachments;

  void set_tag(std::string key, std::string value) { tags[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags.erase(key); }
  void set_extra(std::string key, nlohmann::json value) { extra[std::move(key)] = std::move(value); }
  void remove_extra(const std::string& key) { extra.erase(key); }
  void set_context(std::string key, nlohmann::json value) { contexts[std::move(key)] = std::move(value); }
  // Merges the scope into the event: the event's own tags, extra entries and
  // contexts win (a member that is not an object gives way to the scope's
  // when the scope has any); breadcrumbs of the scope come before the
  // event's own, which may be a list or {"values": [...]}, and only the
  // newest `max_breadcrumbs` stay. A scope that is going away gives its
  // breadcrumbs up instead of copying them.
  void apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) const&;
  void apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) &&;

 private:
  void merge(nlohmann::json& event, std::size_t max_breadcrumbs, std::vector<nlohmann::json> list) const;
};

// The members the client fills in and its bounds, for one event.
struct event_fill {
  std::string_view release;
  std::string_view environment;
  std::size_t max_breadcrumbs = 100;
  std::size_t max_bytes = k_max_event_bytes;
  // Called only for an event without a usable id or timestamp.
  std::string (*new_event_id)() = nullptr;
  std::string (*now)() = nullptr;
};

// An event written out: its id and its JSON text.
struct written_event {
  std::string event_id;
  std::string json;
};

enum class unwritten {
  unreadable,  // not one JSON object
  too_large,   // larger than max_bytes without any breadcrumbs
};

// {"name": k_client_name, "version": k_client_version}
auto sdk_info() -> nlohmann::json;
// 32 lower-case hexadecimal digits.
auto is_event_id(std::string_view text) -> bool;

// Fills what the event lacks (event_id, timestamp, platform "native", level
// "error", release, environment, sdk; a member that is null or an empty
// string counts as lacking, except sdk, which counts when present at all),
// applies the scope, whose breadcrumbs it takes, and writes it as JSON text
// of at most fill.max_bytes: the oldest breadcrumbs go until it fits.
auto write_event(nlohmann::json& event, scope& s, const event_fill& fill) -> std::expected<written_event, unwritten>;

}  // namespace dorvan::services::reporting
