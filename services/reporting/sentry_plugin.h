#pragma once
// The `sentry` plugin: page script hands its own breadcrumbs and envelopes to
// the native client.
//   breadcrumb {breadcrumb: object}           adds it to the native scope
//   envelope {envelope: string | number[]}    an event goes out with the native
//     release, environment and scope; any other envelope is forwarded as it is
// Both answer null, also when the client is disabled or the envelope does not
// parse; an argument of the wrong type, an envelope of more than
// k_max_envelope_bytes, an envelope whose event is larger than
// k_max_event_bytes without its breadcrumbs, or a breadcrumb of more than
// k_max_breadcrumb_bytes (as JSON text) is an argument error. Envelopes
// beyond the transport's queue (by count or bytes) are dropped and counted.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "services/reporting/client.h"
#include "shell/app.h"

namespace dorvan::services::reporting {

inline constexpr std::size_t k_max_envelope_bytes = 20 * 1024 * 1024;
inline constexpr std::size_t k_max_breadcrumb_bytes = 64 * 1024;

struct plugin_options {
  std::shared_ptr<client> reporting;
  // This host has no page script of its own for reporting: pages call the
  // commands themselves, so injection stays off.
  bool inject_page_script = false;
  bool debug = false;
};

auto make_plugin(plugin_options options) -> std::unique_ptr<shell::plugin>;

// Hands one envelope to the client: an event (with the envelope's attachments)
// is captured as write_page_event makes it ready, anything else forwarded
// unchanged. Unparsable text is dropped. Reporting thread.
void handle_page_envelope(client& c, std::string text);

}  // namespace dorvan::services::reporting
