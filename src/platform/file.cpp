#include "platform/file.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace dorvan::platform {
namespace {

auto sync_through_interrupts(file_calls& calls, int fd) -> std::expected<void, int> {
  for (;;) {
    auto synced = calls.sync(fd);
    if (synced || synced.error() != EINTR) return synced;
  }
}

// The folder's entry for a renamed file reaches the disk. Some file systems
// cannot sync a folder (EINVAL); then there is nothing more to do there.
void sync_folder(file_calls& calls, const std::filesystem::path& folder) {
  auto fd = calls.open(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return;
  (void)sync_through_interrupts(calls, *fd);
  (void)calls.close(*fd);
}

}  // namespace

auto write_all(file_calls& calls, int fd, std::span<const std::byte> bytes) -> std::expected<void, int> {
  while (!bytes.empty()) {
    auto written = calls.write(fd, bytes);
    if (!written) {
      if (written.error() == EINTR) continue;
      return std::unexpected(written.error());
    }
    if (*written == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  return {};
}

auto write_all(file_calls& calls, int fd, std::string_view bytes) -> std::expected<void, int> {
  return write_all(calls, fd, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

auto staged_file::create(file_calls& calls, std::filesystem::path temporary, std::filesystem::path target, mode_t mode)
    -> std::expected<staged_file, int> {
  auto fd = calls.open(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return std::unexpected(fd.error());
  staged_file file(calls, std::move(temporary), std::move(target), *fd);
  // The umask may have narrowed the creation mode.
  if (auto set = calls.set_mode(*fd, mode); !set) return std::unexpected(set.error());
  return file;
}

staged_file::staged_file(file_calls& calls, std::filesystem::path temporary, std::filesystem::path target, int fd)
    : m_calls(&calls), m_temporary(std::move(temporary)), m_target(std::move(target)), m_fd(fd) {}

staged_file::staged_file(staged_file&& other) noexcept
    : m_calls(other.m_calls),
      m_temporary(std::move(other.m_temporary)),
      m_target(std::move(other.m_target)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_done(std::exchange(other.m_done, true)) {}

staged_file::~staged_file() {
  discard();
}

void staged_file::discard() {
  if (m_fd >= 0) (void)m_calls->close(std::exchange(m_fd, -1));
  if (!m_done) (void)m_calls->remove(m_temporary);
  m_done = true;
}

auto staged_file::append(std::span<const std::byte> bytes) -> std::expected<void, int> {
  if (m_done) return std::unexpected(EBADF);
  auto written = write_all(*m_calls, m_fd, bytes);
  if (!written) discard();
  return written;
}

auto staged_file::append(std::string_view bytes) -> std::expected<void, int> {
  return append(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

auto staged_file::commit() -> std::expected<void, int> {
  if (m_done) return std::unexpected(EBADF);
  auto fail = [this](int error) {
    discard();
    return std::unexpected(error);
  };
  if (auto synced = sync_through_interrupts(*m_calls, m_fd); !synced) return fail(synced.error());
  // Linux closes the descriptor even when close reports EINTR; the data is
  // on the disk already.
  if (auto closed = m_calls->close(std::exchange(m_fd, -1)); !closed && closed.error() != EINTR)
    return fail(closed.error());
  if (auto renamed = m_calls->rename(m_temporary, m_target); !renamed) return fail(renamed.error());
  m_done = true;
  // The file is whole under its name now. A folder that cannot be synced
  // does not make it a failure: the caller would only write it again.
  sync_folder(*m_calls, m_target.parent_path());
  return {};
}

auto replace_file(file_calls& calls, const std::filesystem::path& temporary, const std::filesystem::path& target,
                  std::string_view bytes, mode_t mode) -> std::expected<void, int> {
  auto file = staged_file::create(calls, temporary, target, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->append(bytes); !written) return written;
  return file->commit();
}

}  // namespace dorvan::platform
