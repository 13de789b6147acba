#pragma once
// The shell's report of a web process that ended without being asked to (a
// crash, a memory limit): one event of the crash-reporting client per end,
// when the client has a DSN. The client does not send events yet; this is the
// one place that will hand it the end once it does.

#include <string_view>

#include "services/crash_reporting/crash_reporting.h"

namespace dorvan::services::crash_reporting {

inline void report_web_process_end(client& c, std::string_view /*window*/, std::string_view /*reason*/,
                                   std::string_view /*url*/) {
  if (!c.enabled()) return;
}

}  // namespace dorvan::services::crash_reporting
