#pragma once
// The file-system calls that make an update safe on a real disk: the space
// free beside a folder, an advisory lock on an open file, and flushing what
// was written to the device. Errors are errno values.

#include <cstdint>
#include <expected>
#include <filesystem>

namespace dorvan::platform {

class disk {
 public:
  virtual ~disk() = default;
  // Bytes an unprivileged user may still write on the file system holding
  // `path` (statvfs: available blocks times the fragment size).
  virtual auto free_space(const std::filesystem::path& path) -> std::expected<std::uint64_t, int> = 0;
  // An exclusive advisory lock on the open file `fd` (flock), without
  // waiting: true when taken, false when another open file holds it. The
  // lock lasts until every descriptor of that open file is closed.
  virtual auto try_lock(int fd) -> std::expected<bool, int> = 0;
  // Writes every dirty page of the file system holding `fd` (syncfs).
  virtual auto sync_file_system(int fd) -> std::expected<void, int> = 0;
  // Writes one file's or folder's data and metadata (fsync): for a folder,
  // the names created, renamed or removed in it.
  virtual auto sync(int fd) -> std::expected<void, int> = 0;
};

// The process's Linux implementation. Thread-safe.
auto system_disk() -> disk&;

}  // namespace dorvan::platform
