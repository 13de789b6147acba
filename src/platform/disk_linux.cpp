#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk.h"

namespace dorvan::platform {
namespace {

class linux_disk final : public disk {
 public:
  auto free_space(const std::filesystem::path& path) -> std::expected<std::uint64_t, int> override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }
  auto try_lock(int fd) -> std::expected<bool, int> override {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return std::unexpected(errno);
    }
    return true;
  }
  auto sync_file_system(int fd) -> std::expected<void, int> override {
    if (::syncfs(fd) != 0) return std::unexpected(errno);
    return {};
  }
  auto sync(int fd) -> std::expected<void, int> override {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      // Some file systems cannot sync a folder: nothing more to write there.
      if (errno == EINVAL) return {};
      return std::unexpected(errno);
    }
    return {};
  }
};

}  // namespace

auto system_disk() -> disk& {
  // Never destroyed: a thread that outlives the program's static objects
  // (a report stuck in its request at exit) may still call it.
  static auto* d = new linux_disk;
  return *d;
}

}  // namespace dorvan::platform
