#include "services/reporting/envelope.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dorvan::services::reporting {
namespace {

auto parse_object_line(std::string_view line) -> std::expected<nlohmann::json, std::string> {
  if (!json_depth_within(line, k_max_json_depth)) return std::unexpected(std::string("header nests too deeply"));
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("header is not a JSON object"));
  return value;
}

}  // namespace

auto timestamp_now() -> std::string {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

auto json_depth_within(std::string_view text, int max_depth) -> bool {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if (c == '}' || c == ']')
      --depth;
  }
  return true;
}

auto envelope_item::type() const -> std::string {
  const auto it = header.find("type");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

auto envelope::event_item() -> envelope_item* {
  for (auto& item : items)
    if (item.type() == "event") return &item;
  return nullptr;
}

auto envelope::serialize() const -> std::string {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  std::string out = header.dump(-1, ' ', false, replace);
  out += '\n';
  for (const auto& item : items) {
    auto h = item.header;
    h["length"] = item.payload.size();
    out += h.dump(-1, ' ', false, replace);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

auto parse_envelope(std::string_view text, bool payloads) -> std::expected<envelope, std::string> {
  envelope out;
  auto line_end = text.find('\n');
  auto header = parse_object_line(text.substr(0, line_end));
  if (!header) return std::unexpected("envelope " + header.error());
  out.header = std::move(*header);
  std::size_t pos = line_end == std::string_view::npos ? text.size() : line_end + 1;
  while (pos < text.size()) {
    line_end = text.find('\n', pos);
    const auto line = text.substr(pos, line_end == std::string_view::npos ? std::string_view::npos : line_end - pos);
    // A trailing empty line ends the envelope.
    if (line.empty() && line_end == std::string_view::npos) break;
    auto item_header = parse_object_line(line);
    if (!item_header) return std::unexpected("item " + item_header.error());
    envelope_item item;
    item.header = std::move(*item_header);
    const auto type = item.header.find("type");
    if (type == item.header.end() || !type->is_string()) return std::unexpected(std::string("item has no type"));
    pos = line_end == std::string_view::npos ? text.size() : line_end + 1;
    const auto length = item.header.find("length");
    if (length != item.header.end() && !length->is_null()) {
      if (!length->is_number_unsigned()) return std::unexpected(std::string("item length is not a byte count"));
      const auto n = length->get<std::uint64_t>();
      if (n > text.size() - pos) return std::unexpected(std::string("item length runs past the end"));
      item.payload_at = pos;
      item.payload_size = static_cast<std::size_t>(n);
      if (payloads) item.payload = std::string(text.substr(pos, item.payload_size));
      pos += static_cast<std::size_t>(n);
      if (pos < text.size()) {
        if (text[pos] != '\n') return std::unexpected(std::string("item payload is longer than its length"));
        ++pos;
      }
    } else {
      line_end = text.find('\n', pos);
      const auto end = line_end == std::string_view::npos ? text.size() : line_end;
      item.payload_at = pos;
      item.payload_size = end - pos;
      if (payloads) item.payload = std::string(text.substr(pos, end - pos));
      pos = line_end == std::string_view::npos ? text.size() : line_end + 1;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

auto item_category(std::string_view item_type) -> std::string {
  if (item_type == "event") return "error";
  if (item_type == "session" || item_type == "sessions") return "session";
  if (item_type == "client_report") return "internal";
  if (item_type == "replay_event" || item_type == "replay_recording") return "replay";
  if (item_type == "profile_chunk") return "profile_chunk";
  return std::string(item_type);  // transaction, attachment, profile, check_in, span, log...
}

}  // namespace dorvan::services::reporting
