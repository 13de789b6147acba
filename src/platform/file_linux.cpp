/*
 * Carries out each file operation as one Linux system call and hands a failure back as its errno
 * value. Nothing is retried here: interrupted calls and short writes are left to the callers. The
 * object has no state, so threads can share the single instance.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace dorvan::platform {
namespace {

class linux_file_calls final : public file_calls {
 public:
  auto open(const std::filesystem::path& path, int flags, mode_t mode) -> std::expected<int, int> override {
    // O_CLOEXEC is added whatever the caller passes, so that no program started by exec inherits
    // the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  auto write(int fd, std::span<const std::byte> bytes) -> std::expected<std::size_t, int> override {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(errno);
    // May be short: after 4096 of 10000 bytes, write_all comes back with the other 5904.
    return static_cast<std::size_t>(n);
  }
  auto set_mode(int fd, mode_t mode) -> std::expected<void, int> override {
    if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
    return {};
  }
  auto sync(int fd) -> std::expected<void, int> override {
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
  }
  auto close(int fd) -> std::expected<void, int> override {
    // Not to be repeated on EINTR: Linux has freed the number, which another thread may already
    // have reused.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
  }
  auto rename(const std::filesystem::path& from, const std::filesystem::path& to) -> std::expected<void, int> override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  auto remove(const std::filesystem::path& path) -> std::expected<void, int> override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

auto system_file_calls() -> file_calls& {
  // Never destroyed: a thread that outlives the program's static objects
  // (a report stuck in its request at exit) may still call it.
  static auto* calls = new linux_file_calls;
  return *calls;
}

}  // namespace dorvan::platform
