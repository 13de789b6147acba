#include "shell/resource_table.h"

namespace dorvan::shell {

auto resource_table::add(std::shared_ptr<resource> r) -> id {
  std::lock_guard lock(m_mutex);
  // Ids are never reused within a table, so a stale id cannot reach a newer
  // resource; skip 0 and any id still in use after wrap-around.
  while (m_next == 0 || m_items.contains(m_next)) ++m_next;
  const id rid = m_next++;
  m_items.emplace(rid, std::move(r));
  return rid;
}

auto resource_table::get(id rid) const -> std::expected<std::shared_ptr<resource>, std::string> {
  std::lock_guard lock(m_mutex);
  const auto it = m_items.find(rid);
  if (it == m_items.end()) return std::unexpected(invalid_id_message(rid));
  return it->second;
}

auto resource_table::close(id rid) -> std::expected<void, std::string> {
  std::shared_ptr<resource> gone;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_items.find(rid);
    if (it == m_items.end()) return std::unexpected(invalid_id_message(rid));
    gone = std::move(it->second);
    m_items.erase(it);
  }
  return {};  // `gone` is destroyed outside the lock
}

void resource_table::clear() {
  std::unordered_map<id, std::shared_ptr<resource>> gone;
  {
    std::lock_guard lock(m_mutex);
    gone.swap(m_items);
  }
}

}  // namespace dorvan::shell
