#pragma once
// The request that a crashed application process sends to the crash-reporter
// process over their local socket: which thread crashed, the signal, and the
// CPU context the signal interrupted. Both ends are the same executable, so
// the request is a fixed-size record in the machine's own byte order; the
// reporter still checks every field, since the socket is outside input.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/process_reader.h"

namespace dorvan::services::crash {

inline constexpr std::uint32_t k_request_magic = 0x52435644;  // "DVCR"
inline constexpr std::uint32_t k_request_version = 2;

struct crash_request {
  std::uint32_t magic = k_request_magic;
  std::uint32_t version = k_request_version;
  std::uint32_t size = sizeof(crash_request);
  std::int32_t pid = 0;
  std::int32_t tid = 0;  // the thread that received the signal
  std::int32_t signo = 0;
  std::int32_t code = 0;            // si_code
  std::int32_t error = 0;           // si_errno
  std::uint64_t fault_address = 0;  // si_addr
  std::uint64_t fault_time_ns = 0;  // CLOCK_MONOTONIC when the handler began
  platform::cpu_context context;
  // CLOCK_REALTIME when the handler began: the dump's time stamp, which dates
  // the crash's report whenever it goes out.
  std::uint64_t fault_wall_time_ns = 0;
};

// Whether the crash handler catches `signo`.
auto is_crash_signal(int signo) -> bool;

// Reads a request as received. Fails with "crash request has the wrong size",
// "crash request has a wrong signature", "crash request has an unknown
// version", "crash request names no process or thread" or "crash request
// names no crash signal".
auto parse_crash_request(std::span<const std::byte> bytes) -> std::expected<crash_request, std::string>;

}  // namespace dorvan::services::crash
