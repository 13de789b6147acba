#pragma once
// The crash-reporter process's server: one local socket, one client (the
// application process that started it), one minidump per crash request.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"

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

// Names in the dump folder: "<name>.dmp" is a whole dump; a dump is written
// as ".writing-<pid>-<name>.dmp" by process <pid> and renamed when whole; a
// dump whose report process <pid> has queued is claimed as
// ".reporting-<pid>-<name>.dmp" (crash_report.h). Names that begin with a dot
// are never taken for dumps.
inline constexpr std::string_view k_writing_prefix = ".writing-";
inline constexpr std::string_view k_reporting_prefix = ".reporting-";

// "<prefix><pid of this process>-<name>", the name a process gives a dump
// while it writes or reports it.
auto owned_name(std::string_view prefix, const std::filesystem::path& dump) -> std::filesystem::path;

// Writes a dump to `path`: under its owned ".writing-" name until all of it
// is on the disk, then renamed into place (the folder synced). False when it
// could not be written; nothing of it is left then.
auto write_dump_file(platform::file_calls& calls, const std::filesystem::path& path, const std::string& bytes) -> bool;

// Removes the oldest "*.dmp" files of `dir` (by modification time, then name)
// until fewer than `keep` remain. Other files, and dumps being written or
// reported, are left alone.
void make_room_for_dump(const std::filesystem::path& dir, std::size_t keep = k_kept_dumps);

// Puts right what processes that have ended left in `dir`: a dump they were
// writing (cut short) is removed, a dump they were reporting goes back under
// its own name for this start to report. What a living process holds stays.
void tidy_dump_folder(const std::filesystem::path& dir);

// The environment entry through which the application names itself to the
// crash reporter it starts.
inline constexpr const char* k_application_variable = "DORVAN_CRASH_REPORTER_APPLICATION";

// First thing in the crash-reporter process: ties its life to the application
// that started it. The kernel is asked to end this process (SIGTERM) when its
// parent ends; then the parent is checked to be the application still (named
// by k_application_variable, or else the parent at this moment), since it may
// have ended before the request. Returns the application's process id, or 0
// when it has gone already.
auto follow_application() -> pid_t;

// Takes the request of follow_application back, once this process has work
// that must outlive the application (a crash ends it, and its dump is still
// to be reported). From then on serve_crash_reporter sees the application go:
// its connection closes, or, before it connects, the process ends.
void stop_following_application();

// The folder for the reporter's socket, and for dumps when no other is
// given: $TMPDIR when it is set and not empty, else /tmp.
auto temporary_folder() -> std::filesystem::path;

// The descriptor at which the application hands the reporter the socket it
// already listens on (see listen_at), so that it can connect at once instead
// of waiting for the reporter to start.
inline constexpr int k_inherited_listener_fd = 3;

// A socket of this user only, listening at `path`: its descriptor (close on
// exec) or an errno.
auto listen_at(const std::filesystem::path& path) -> std::expected<int, int>;

// Removes the socket at `path` that the application made for this process
// (when it did) without serving it: for a reporter whose application has
// already ended.
void drop_inherited_listener(const std::filesystem::path& path);

// Listens on `socket_path` (removed again once the peer has connected), or
// takes over the socket listening there at k_inherited_listener_fd,
// accepts only `peer` of the same user, and answers each crash request with
// a dump in `dump_dir` and one byte (1 written, 0 not). A dump is written
// under a temporary name and renamed when whole, so that a reporter that ends
// while writing leaves no dump that looks whole. Returns the exit status for
// the process: 0 when the peer has gone, 1 when the socket cannot be served.
auto serve_crash_reporter(const reporter_options& options) -> int;

}  // namespace dorvan::services::crash
