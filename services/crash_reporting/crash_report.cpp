#include "services/crash_reporting/crash_report.h"

namespace dorvan::services::crash_reporting {

// The client has no scope, events or transport yet: nothing is marked or
// sent and every dump stays on disk.
void mark_reporter_process(client&) {}

auto report_minidump(client&, const std::filesystem::path&) -> bool {
  return false;
}

}  // namespace dorvan::services::crash_reporting
