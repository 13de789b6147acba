#pragma once
// A recording disk for tests: passes each call to the system's (so files are
// really written and locked) and keeps a line per call; the free space can be
// set to any figure.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/fd_path_fake.h"

namespace dorvan::platform {

class fake_disk final : public disk {
 public:
  // Answers `free_space` with this figure in place of the file system's.
  void set_free_space(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_free = bytes;
  }
  // "free_space <path>", "try_lock <path>", "syncfs <path>", "fsync <path>",
  // with the path of the descriptor as the kernel names it.
  auto calls() const -> std::vector<std::string> {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  auto free_space(const std::filesystem::path& path) -> std::expected<std::uint64_t, int> override {
    record("free_space " + path.string());
    std::lock_guard lock(m_mutex);
    if (m_free) return *m_free;
    return system_disk().free_space(path);
  }
  auto try_lock(int fd) -> std::expected<bool, int> override {
    record("try_lock " + fd_path(fd));
    return system_disk().try_lock(fd);
  }
  auto sync_file_system(int fd) -> std::expected<void, int> override {
    record("syncfs " + fd_path(fd));
    return system_disk().sync_file_system(fd);
  }
  auto sync(int fd) -> std::expected<void, int> override {
    record("fsync " + fd_path(fd));
    return system_disk().sync(fd);
  }

 private:
  static auto fd_path(int fd) -> std::string { return fd_path_for_record(fd); }
  void record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(line));
  }

  mutable std::mutex m_mutex;
  std::optional<std::uint64_t> m_free;
  std::vector<std::string> m_calls;
};

}  // namespace dorvan::platform
