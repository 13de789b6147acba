/*
 * Turns an event and a scope into JSON text that fits a byte limit. write_event fills the lacking
 * members, merges the scope, then hands the event to fitted_event, which drops old breadcrumbs
 * until the text fits. The order matters: the size is measured only once everything has been
 * added. The event is changed in place throughout, and the scope loses its breadcrumbs even when
 * the result is too large.
 */
#include "services/reporting/event.h"

namespace dorvan::services::reporting {
namespace {

// Zero, false and empty objects or arrays count as present; only absence, null and "" count as
// missing.
auto missing(const nlohmann::json& event, const char* key) -> bool {
  const auto it = event.find(key);
  return it == event.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

// Breadcrumbs arrive as a list or as {"values": [...]}.
// The event's own breadcrumbs, moved out of it.
auto take_breadcrumbs(nlohmann::json& event) -> std::vector<nlohmann::json> {
  std::vector<nlohmann::json> out;
  const auto it = event.find("breadcrumbs");
  if (it == event.end()) return out;
  nlohmann::json* list = &*it;
  if (it->is_object()) {
    const auto values = it->find("values");
    if (values == it->end()) return out;
    list = &*values;
  }
  if (!list->is_array()) return out;
  // Entries that are not objects are dropped. The moved-from ones stay in the event until merge
  // overwrites or erases the member.
  for (auto& b : *list)
    if (b.is_object()) out.push_back(std::move(b));
  return out;
}

void merge_missing(nlohmann::json& event, const char* key, const nlohmann::json& from) {
  // Returning before event[key] matters, since that lookup would insert a null member into an
  // event that had none.
  if (from.empty()) return;
  auto& target = event[key];
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& [k, v] : from.items())
    if (!target.contains(k)) target[k] = v;
}

auto dump_event(const nlohmann::json& event) -> std::string {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw
  // instead.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The event as JSON text of at most `max_bytes`: breadcrumbs go, oldest
// first, until it fits. Nothing when it does not fit without any.
auto fitted_event(nlohmann::json& event, std::size_t max_bytes) -> std::optional<std::string> {
  auto text = dump_event(event);
  while (text.size() > max_bytes) {
    const auto crumbs = event.find("breadcrumbs");
    if (crumbs == event.end()) return std::nullopt;
    auto values = crumbs->find("values");
    if (values == crumbs->end() || !values->is_array() || values->empty()) {
      event.erase("breadcrumbs");
    } else {
      // Each breadcrumb takes its own text and a comma; the oldest go until
      // the rest would fit.
      auto& list = values->get_ref<nlohmann::json::array_t&>();
      // Estimates the cut in one pass rather than writing the whole event again per breadcrumb.
      // With 120 bytes over and breadcrumbs of 49 bytes plus a comma, the excess goes 120, 70, 20,
      // 0 and three are cut.
      std::size_t over = text.size() - max_bytes;
      std::size_t cut = 0;
      while (cut < list.size() && over > 0) {
        const auto n = dump_event(list[cut]).size() + 1;
        over = n >= over ? 0 : over - n;
        ++cut;
      }
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
      if (list.empty()) event.erase("breadcrumbs");
    }
    // The real size decides, as the estimate counts a comma even for a last breadcrumb that has
    // none. Each pass removes at least one breadcrumb or the whole member, so the loop ends.
    text = dump_event(event);
  }
  return text;
}

}  // namespace

auto sdk_info() -> nlohmann::json {
  return {{"name", k_client_name}, {"version", k_client_version}};
}

auto is_event_id(std::string_view text) -> bool {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void scope::apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) const& {
  merge(event, max_breadcrumbs, breadcrumbs);
}

void scope::apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) && {
  merge(event, max_breadcrumbs, std::move(breadcrumbs));
}

// The list starts with the scope's breadcrumbs and the event's are appended, so trimming the front
// drops the scope's oldest first. With a limit of 3 and two from each side, one of the scope's and
// both of the event's stay.
void scope::merge(nlohmann::json& event, std::size_t max_breadcrumbs, std::vector<nlohmann::json> list) const {
  merge_missing(event, "tags", tags);
  merge_missing(event, "extra", extra);
  merge_missing(event, "contexts", contexts);
  for (auto& b : take_breadcrumbs(event)) list.push_back(std::move(b));
  if (list.size() > max_breadcrumbs)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_breadcrumbs));
  if (!list.empty())
    event["breadcrumbs"] = {{"values", std::move(list)}};
  else
    event.erase("breadcrumbs");
}

auto write_event(nlohmann::json& event, scope& s, const event_fill& fill) -> std::expected<written_event, unwritten> {
  // This comes first because indexing a JSON array, string or number by key throws.
  if (!event.is_object()) return std::unexpected(unwritten::unreadable);
  auto& id = event["event_id"];
  if (!id.is_string() || !is_event_id(id.get_ref<const std::string&>())) id = fill.new_event_id();
  if (missing(event, "timestamp")) event["timestamp"] = fill.now();
  if (missing(event, "platform")) event["platform"] = "native";
  if (missing(event, "level")) event["level"] = "error";
  if (missing(event, "release")) event["release"] = fill.release;
  if (missing(event, "environment")) event["environment"] = fill.environment;
  if (!event.contains("sdk")) event["sdk"] = sdk_info();
  // The move gives up only the breadcrumbs; tags, extra entries and contexts are copied and stay
  // in the scope.
  std::move(s).apply_to(event, fill.max_breadcrumbs);
  auto text = fitted_event(event, fill.max_bytes);
  if (!text) return std::unexpected(unwritten::too_large);
  return written_event{event["event_id"].get<std::string>(), std::move(*text)};
}

}  // namespace dorvan::services::reporting
