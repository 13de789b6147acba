#pragma once
// The crash-reporter process's server: one local socket, one client (the
// application process that started it), one minidump per crash request.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace dorvan::services::crash {

struct written_dump {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::uint64_t fault_time_ns = 0;    // CLOCK_MONOTONIC at the start of the handler
  std::uint64_t written_time_ns = 0;  // CLOCK_MONOTONIC once the file is complete
};

struct reporter_options {
  std::filesystem::path socket_path;
  std::filesystem::path dump_dir;
  // The only process allowed to connect, and whose end ends the server.
  pid_t peer = 0;
  // Called for each dump after the crashed process has been let go.
  std::function<void(const written_dump&)> on_dump;
};

// Dumps kept on disk at most: with reporting off nothing takes them away, so
// older ones make room for a new one.
inline constexpr std::size_t k_kept_dumps = 10;

// Removes the oldest "*.dmp" files of `dir` (by modification time, then name)
// until fewer than `keep` remain. Other files are left alone.
void make_room_for_dump(const std::filesystem::path& dir, std::size_t keep = k_kept_dumps);

// The folder for the reporter's socket, and for dumps when no other is
// given: $TMPDIR when it is set and not empty, else /tmp.
auto temporary_folder() -> std::filesystem::path;

// Listens on `socket_path` (removed again once the peer has connected),
// accepts only `peer` of the same user, and answers each crash request with
// a dump in `dump_dir` and one byte (1 written, 0 not). Returns the exit
// status for the process: 0 when the peer has gone, 1 when the socket
// cannot be served.
auto serve_crash_reporter(const reporter_options& options) -> int;

}  // namespace dorvan::services::crash
