#pragma once
// Base for the application's services: a name, an optional configuration
// check, and a command table that later grows per service. A command the
// service does not (yet) serve is unknown, so the call path answers
// "Command <key> not found".

#include <string>
#include <string_view>

#include "shell/app.h"

namespace dorvan::services {

class service_plugin : public shell::plugin {
 public:
  explicit service_plugin(std::string name) : m_name(std::move(name)) {}
  auto name() const -> std::string_view override { return m_name; }
  auto handle(shell::app_handle&, shell::invoke&) -> bool override { return false; }

 private:
  std::string m_name;
};

// "invalid configuration block `plugins.<service>`: <reason>"
auto config_block_error(std::string_view service, std::string_view reason) -> std::string;

}  // namespace dorvan::services
