/*
 * Keeps a tally of losses in a map behind one mutex: take() empties it, report() turns what was
 * taken into JSON, and restore() merges it back if that report did not get through.
 */
#include "services/reporting/client_report.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace dorvan::services::reporting {

void discard_counter::add(std::string_view reason, std::string_view category, std::uint64_t quantity) {
  if (quantity == 0) return;
  std::lock_guard lock(m_mutex);
  m_counts[{std::string(reason), std::string(category)}] += quantity;
}

auto discard_counter::take() -> counts {
  counts out;
  std::lock_guard lock(m_mutex);
  // Swapping with an empty map moves the tally out and clears the member in one step under the
  // lock.
  out.swap(m_counts);
  return out;
}

void discard_counter::restore(const counts& taken) {
  std::lock_guard lock(m_mutex);
  // Adds instead of assigning, so losses counted since take() survive: 2 restored onto 3 gives 5.
  for (const auto& [key, quantity] : taken) m_counts[key] += quantity;
}

auto discard_counter::report(const counts& counts) -> std::optional<std::string> {
  if (counts.empty()) return std::nullopt;
  nlohmann::json discarded = nlohmann::json::array();
  for (const auto& [key, quantity] : counts)
    discarded.push_back({{"reason", key.first}, {"category", key.second}, {"quantity", quantity}});
  const auto seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return nlohmann::json{{"timestamp", seconds}, {"discarded_events", std::move(discarded)}}.dump();
}

}  // namespace dorvan::services::reporting
