#pragma once
// The shell's report of a web process that ended without being asked to (a
// crash, a memory limit): one event of the crash-reporting client per end,
// when the client has a DSN.

#include <string>
#include <string_view>

#include "services/reporting/client.h"

namespace dorvan::services::reporting {

// The page address goes without its query and fragment: those may carry a
// player's tokens.
inline auto address_without_query(std::string_view url) -> std::string {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

inline void report_web_process_end(client& c, std::string_view window, std::string_view reason, std::string_view url) {
  if (!c.enabled()) return;
  nlohmann::json event = {
      {"level", "error"},
      {"message",
       {{"formatted", "The web process of window " + std::string(window) + " ended: " + std::string(reason)}}},
      {"tags", {{"web_process.end", std::string(reason)}, {"window", std::string(window)}}},
      {"request", {{"url", address_without_query(url)}}},
  };
  c.capture_event(std::move(event));
}

}  // namespace dorvan::services::reporting
