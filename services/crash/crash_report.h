#pragma once
// How the crash-reporter process reports through the crash-reporting client.

#include <filesystem>
#include <vector>

#include "services/reporting/client.h"

namespace dorvan::services::crash {

using reporting::client;

// Marks every event of this process with the extra entry "event.process" =
// "crash-reporter".
void mark_reporter_process(client& c);

// Sends one fatal event with the dump attached as a minidump (named after the
// file, or "minidump.dmp"), without the "event.process" entry, and waits for
// the client to deliver or keep it. The file is removed only once the event
// was sent or stored in the outbox; with a disabled client, an outbox that
// cannot be written or a wait that runs out it stays for a later start.
// Returns whether the file was handed on.
auto report_minidump(client& c, const std::filesystem::path& dump) -> bool;

// The dumps ("*.dmp") that an earlier start left in `dir`, oldest first.
auto leftover_dumps(const std::filesystem::path& dir) -> std::vector<std::filesystem::path>;

}  // namespace dorvan::services::crash
