#pragma once
// How the crash-reporter process reports through the crash-reporting client.

#include <filesystem>

#include "services/reporting/client.h"

namespace dorvan::services::crash {

using reporting::client;

// Marks every event of this process with "event.process" = "crash-reporter".
void mark_reporter_process(client& c);

// Sends one fatal event with the dump attached as a minidump (named after the
// file, or "minidump.dmp"), without the "event.process" entry, and waits for
// the client to deliver or keep it. With a disabled client nothing is sent
// and the dump stays on disk; an event the client took over no longer needs
// the file, which is removed. Returns whether the client took the event.
auto report_minidump(client& c, const std::filesystem::path& dump) -> bool;

}  // namespace dorvan::services::crash
