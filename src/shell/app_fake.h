#pragma once
// A recording stand-in for the running shell, for unit tests of commands and
// plugins: work posted to the main thread runs at once, emits and channel
// messages are recorded, and there are no windows unless a test adds labels.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.h"

namespace dorvan::shell {

class recording_app : public app_handle {
 public:
  // The pool stops before the tables its tasks use are destroyed.
  ~recording_app() override { m_tasks.stop(); }

  struct emit_record {
    std::string event;
    nlohmann::json payload;
    std::optional<std::string> target;
  };
  struct channel_record {
    std::string webview;
    std::uint32_t channel;
    nlohmann::json message;
  };

  template <class T>
  void manage(std::shared_ptr<T> value) {
    m_state[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }

  auto config() const -> const app_config& override { return m_config; }
  auto tasks() -> task_pool& override { return m_tasks; }
  auto resources(std::string_view label) -> std::shared_ptr<resource_table> override {
    std::lock_guard lock(m_tables_mutex);
    auto& table = m_tables[std::string(label)];
    if (!table) table = std::make_shared<resource_table>();
    return table;
  }
  // As when the webview goes away: its table is forgotten.
  void close_webview(std::string_view label) {
    std::lock_guard lock(m_tables_mutex);
    m_tables.erase(std::string(label));
  }
  void emit(std::string_view event, const nlohmann::json& payload, const event_target& to) override {
    emitted.push_back({std::string(event), payload, to.label});
  }
  void post_to_channel(std::string_view webview, std::uint32_t channel, const nlohmann::json& message) override {
    posted.push_back({std::string(webview), channel, message});
  }
  auto window(std::string_view) -> window_handle* override { return nullptr; }
  auto window_labels() const -> std::vector<std::string> override { return labels; }
  void run_on_main(std::function<void()> work) override { work(); }
  void exit(int code) override { exit_code = code; }

  app_config& mutable_config() { return m_config; }

  std::vector<emit_record> emitted;
  std::vector<channel_record> posted;
  std::vector<std::string> labels{"main"};
  std::optional<int> exit_code;

 private:
  app_config m_config{};
  std::mutex m_tables_mutex;
  std::map<std::string, std::shared_ptr<resource_table>, std::less<>> m_tables;
  task_pool m_tasks{1};
};

}  // namespace dorvan::shell
