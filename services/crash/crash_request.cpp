/*
 * Checks the fixed-size block a crashing process sends before the server acts on it:
 * parse_crash_request copies the bytes into a crash_request and returns it, or the text of the
 * first check that failed.
 */
#include "services/crash/crash_request.h"

#include <csignal>
#include <cstring>

namespace dorvan::services::crash {

auto is_crash_signal(int signo) -> bool {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

auto parse_crash_request(std::span<const std::byte> bytes) -> std::expected<crash_request, std::string> {
  crash_request request;
  if (bytes.size() != sizeof request) return std::unexpected("crash request has the wrong size");
  // Copied because a span of bytes need not be aligned for crash_request.
  std::memcpy(&request, bytes.data(), sizeof request);
  if (request.magic != k_request_magic) return std::unexpected("crash request has a wrong signature");
  if (request.version != k_request_version) return std::unexpected("crash request has an unknown version");
  // The first size check was on the bytes received; this one is on the size the sender recorded.
  if (request.size != sizeof request) return std::unexpected("crash request has the wrong size");
  if (request.pid <= 0 || request.tid <= 0) return std::unexpected("crash request names no process or thread");
  if (!is_crash_signal(request.signo)) return std::unexpected("crash request names no crash signal");
  return request;
}

}  // namespace dorvan::services::crash
