#pragma once
// Recording file calls for tests: each call goes to the system's (so files
// are really written) and leaves a line; a call can be made to fail with a
// chosen errno, or a write to stop short, without reaching the system.

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd_path_fake.h"
#include "platform/file.h"

namespace dorvan::platform {

class fake_file_calls final : public file_calls {
 public:
  enum class call { open, write, set_mode, sync, close, rename, remove };

  // The call of kind `which` after `skip` more such calls fails with
  // `error`, untried.
  void fail(call which, int error, int skip = 0) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back({which, skip, error, std::nullopt});
  }
  // The write after `skip` more writes writes at most `bytes`.
  void shorten_write(std::size_t bytes, int skip = 0) {
    std::lock_guard lock(m_mutex);
    m_faults.push_back({call::write, skip, 0, bytes});
  }
  // "open <path>", "write <path> <bytes>", "set_mode <path> <octal>", "sync <path>",
  // "close <path>", "rename <from> <to>", "remove <path>"; a fault injected
  // ends its line with " -> <errno>".
  auto calls() const -> std::vector<std::string> {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  auto open(const std::filesystem::path& path, int flags, mode_t mode) -> std::expected<int, int> override {
    if (auto error = injected(call::open, "open " + path.string())) return std::unexpected(*error);
    return system_file_calls().open(path, flags, mode);
  }
  auto write(int fd, std::span<const std::byte> bytes) -> std::expected<std::size_t, int> override {
    auto line = "write " + fd_path(fd);
    const auto fault = take(call::write);
    if (fault && fault->error != 0) return refuse(line, fault->error);
    if (fault && fault->limit) bytes = bytes.first(std::min(*fault->limit, bytes.size()));
    record(line + " " + std::to_string(bytes.size()));
    return system_file_calls().write(fd, bytes);
  }
  auto set_mode(int fd, mode_t mode) -> std::expected<void, int> override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    if (auto error = injected(call::set_mode, "set_mode " + fd_path(fd) + " " + octal)) return std::unexpected(*error);
    return system_file_calls().set_mode(fd, mode);
  }
  auto sync(int fd) -> std::expected<void, int> override {
    if (auto error = injected(call::sync, "sync " + fd_path(fd))) return std::unexpected(*error);
    return system_file_calls().sync(fd);
  }
  auto close(int fd) -> std::expected<void, int> override {
    const auto line = "close " + fd_path(fd);
    const auto fault = take(call::close);
    // Like Linux, the descriptor is gone even when close reports an error.
    auto closed = system_file_calls().close(fd);
    if (fault) return refuse(line, fault->error);
    record(line);
    return closed;
  }
  auto rename(const std::filesystem::path& from, const std::filesystem::path& to) -> std::expected<void, int> override {
    if (auto error = injected(call::rename, "rename " + from.string() + " " + to.string()))
      return std::unexpected(*error);
    return system_file_calls().rename(from, to);
  }
  auto remove(const std::filesystem::path& path) -> std::expected<void, int> override {
    if (auto error = injected(call::remove, "remove " + path.string())) return std::unexpected(*error);
    return system_file_calls().remove(path);
  }

 private:
  struct fault {
    call which;
    int skip;
    int error;
    std::optional<std::size_t> limit;
  };

  auto take(call which) -> std::optional<fault> {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_faults.begin(), m_faults.end(), [&](const fault& f) { return f.which == which; });
    if (it == m_faults.end()) return std::nullopt;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    auto taken = *it;
    m_faults.erase(it);
    return taken;
  }
  // The errno to answer with when a fault is due; the call is recorded either way.
  auto injected(call which, std::string line) -> std::optional<int> {
    if (const auto fault = take(which); fault && fault->error != 0) {
      record(line + " -> " + std::to_string(fault->error));
      return fault->error;
    }
    record(std::move(line));
    return std::nullopt;
  }
  auto refuse(const std::string& line, int error) -> std::unexpected<int> {
    record(line + " -> " + std::to_string(error));
    return std::unexpected(error);
  }
  static auto fd_path(int fd) -> std::string { return fd_path_for_record(fd); }
  void record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(line));
  }

  mutable std::mutex m_mutex;
  std::deque<fault> m_faults;
  std::vector<std::string> m_calls;
};

}  // namespace dorvan::platform
