#pragma once
// Writes a minidump of a crashed process in the public minidump format: the
// header and stream directory, system information, the thread list with each
// thread's registers and stack memory, the exception of the crashing thread,
// the module list (from the process's mappings, with ELF build ids), the
// memory list, and Linux's maps, auxv, status and command-line streams.
// The process's threads must be held stopped by `process` while it runs.

#include <cstdint>
#include <string>

#include "platform/process_reader.h"
#include "services/crash/crash_request.h"

namespace dorvan::services::crash {

// At most this many bytes of each thread's stack, from just below its stack
// pointer upwards.
inline constexpr std::uint64_t k_stack_bytes = 64 * 1024;

// The dump's bytes. The crashing thread (`request.tid`) gets the CPU context
// of the request, the one the signal interrupted; the other threads get the
// registers they were stopped with.
auto write_minidump(platform::process_reader& process, const crash_request& request) -> std::string;

}  // namespace dorvan::services::crash
