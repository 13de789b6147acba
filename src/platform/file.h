#pragma once
// Writing files so that a reader never meets half of one: the system calls a
// write makes (behind `file_calls`, so that a test can interrupt, shorten or
// fail any of them), writing a whole buffer, and a file staged under a
// temporary name that takes its final name only once all of it is on disk.
// Errors are errno values.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace dorvan::platform {

// One system call each, as the kernel answers it: a write may be short, any
// call may fail with EINTR.
class file_calls {
 public:
  virtual ~file_calls() = default;
  // open(2); the descriptor is close-on-exec.
  virtual auto open(const std::filesystem::path& path, int flags, mode_t mode) -> std::expected<int, int> = 0;
  // write(2): the bytes written, possibly fewer than given.
  virtual auto write(int fd, std::span<const std::byte> bytes) -> std::expected<std::size_t, int> = 0;
  // fchmod(2).
  virtual auto set_mode(int fd, mode_t mode) -> std::expected<void, int> = 0;
  // fsync(2), of a file or of a folder opened with O_DIRECTORY.
  virtual auto sync(int fd) -> std::expected<void, int> = 0;
  // close(2).
  virtual auto close(int fd) -> std::expected<void, int> = 0;
  // rename(2).
  virtual auto rename(const std::filesystem::path& from, const std::filesystem::path& to)
      -> std::expected<void, int> = 0;
  // unlink(2).
  virtual auto remove(const std::filesystem::path& path) -> std::expected<void, int> = 0;
};

// The process's Linux implementation. Thread-safe.
auto system_file_calls() -> file_calls&;

// Writes all of `bytes` to `fd`: again after EINTR, on from where a short
// write stopped. A write that makes no progress fails with EIO.
auto write_all(file_calls& calls, int fd, std::span<const std::byte> bytes) -> std::expected<void, int>;
auto write_all(file_calls& calls, int fd, std::string_view bytes) -> std::expected<void, int>;

// A new file written under a temporary name beside its final one. `commit`
// syncs it, closes it, renames it to its final name and syncs the folder, so
// that after a crash or a power cut the final name holds either what it held
// before or all of the new file. A file not committed (a failure on the way,
// or the object destroyed first) is removed again; the final name is then
// untouched.
class staged_file {
 public:
  // Creates `temporary` (which must not exist: O_EXCL, EEXIST otherwise)
  // with exactly `mode`, whatever the umask.
  static auto create(file_calls& calls, std::filesystem::path temporary, std::filesystem::path target,
                     mode_t mode = 0600) -> std::expected<staged_file, int>;

  staged_file(staged_file&& other) noexcept;
  auto operator=(staged_file&&) -> staged_file& = delete;
  staged_file(const staged_file&) = delete;
  auto operator=(const staged_file&) -> staged_file& = delete;
  ~staged_file();

  auto append(std::span<const std::byte> bytes) -> std::expected<void, int>;
  auto append(std::string_view bytes) -> std::expected<void, int>;
  // After a failure the temporary file is already gone.
  auto commit() -> std::expected<void, int>;

  auto temporary() const -> const std::filesystem::path& { return m_temporary; }
  auto target() const -> const std::filesystem::path& { return m_target; }

 private:
  staged_file(file_calls& calls, std::filesystem::path temporary, std::filesystem::path target, int fd);
  void discard();

  file_calls* m_calls;
  std::filesystem::path m_temporary;
  std::filesystem::path m_target;
  int m_fd;
  bool m_done = false;
};

// `target` replaced by a file holding exactly `bytes`, through `temporary`
// (see staged_file).
auto replace_file(file_calls& calls, const std::filesystem::path& temporary, const std::filesystem::path& target,
                  std::string_view bytes, mode_t mode = 0600) -> std::expected<void, int>;

}  // namespace dorvan::platform
