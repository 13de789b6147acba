#pragma once
// Per-webview table of native objects handed to page script as 32-bit ids.
// Each access holds the table's lock only for the lookup, insertion or removal.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dorvan::shell {

class resource {
 public:
  virtual ~resource() = default;
};

class resource_table {
 public:
  using id = std::uint32_t;

  auto add(std::shared_ptr<resource> r) -> id;
  // Fails with "The resource id N is invalid." when N is not in this table.
  auto get(id rid) const -> std::expected<std::shared_ptr<resource>, std::string>;
  template <class T>
  auto get_as(id rid) const -> std::expected<std::shared_ptr<T>, std::string> {
    auto r = get(rid);
    if (!r) return std::unexpected(r.error());
    auto typed = std::dynamic_pointer_cast<T>(*r);
    if (!typed) return std::unexpected(invalid_id_message(rid));
    return typed;
  }
  auto close(id rid) -> std::expected<void, std::string>;
  void clear();

  static auto invalid_id_message(id rid) -> std::string {
    return "The resource id " + std::to_string(rid) + " is invalid.";
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<id, std::shared_ptr<resource>> m_items;
  id m_next = 1;
};

}  // namespace dorvan::shell
