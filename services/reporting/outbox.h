#pragma once
// The on-disk outbox of envelopes that could not be sent yet.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace dorvan::services::reporting {

// Envelopes that could not be sent, kept as files under one folder: at most
// `k_max_entries` files and `k_max_bytes` together, none older than
// `k_max_age`, the oldest dropped first. Each is written to a temporary name
// (".<name>.tmp") and renamed into place; one being sent is claimed by
// renaming it to ".sending-<pid>-<name>".
//
// Entry names: "<16-digit milliseconds>-<pid>-<sequence>[.a<tries>].envelope".
// The count of failed tries sits in the name so that it changes with the
// rename that puts a claimed entry back; a name without it (as earlier
// versions wrote them) has none, and earlier versions read the longer name.
class outbox {
 public:
  static constexpr std::size_t k_max_entries = 30;
  static constexpr std::uintmax_t k_max_bytes = 64ull * 1024 * 1024;
  static constexpr auto k_max_age = std::chrono::hours(24 * 30);
  // A temporary file this old was left by a process that ended while writing.
  static constexpr auto k_stale_temporary = std::chrono::minutes(1);
  // An entry whose send failed this many times is given up.
  static constexpr unsigned k_max_attempts = 5;

  explicit outbox(std::filesystem::path folder, platform::file_calls& calls = platform::system_file_calls())
      : m_folder(std::move(folder)), m_calls(&calls) {}
  auto folder() const -> const std::filesystem::path& { return m_folder; }
  // Keeps one envelope that failed `attempts` times so far; false when it
  // could not be written.
  auto store(std::string_view envelope_text, unsigned attempts = 0) -> bool;
  // The failed tries recorded in an entry's name.
  static auto attempts(const std::filesystem::path& entry) -> unsigned;
  // The entry's name with this count of failed tries.
  static auto with_attempts(const std::filesystem::path& entry, unsigned attempts) -> std::filesystem::path;
  // The kept envelopes, oldest first, after tidying the folder: an entry
  // claimed by a process that has ended goes back in line, a stale temporary
  // file goes, an entry stamped in the future is stamped now (the clock went
  // back), and what is too old, too many or too large goes.
  auto entries() -> std::vector<std::filesystem::path>;
  static void remove(const std::filesystem::path& entry);
  // Takes an entry for sending by renaming it to ".sending-<pid>-<name>", so
  // that another process replaying the same outbox passes it by; `entries`
  // puts it back in line once this process has ended. Nothing when another
  // took it first, or it is gone.
  static auto claim(const std::filesystem::path& entry) -> std::optional<std::filesystem::path>;
  // Puts a claimed entry back in line under `entry` (with_attempts names it
  // with a new count of tries).
  static void put_back(const std::filesystem::path& claimed, const std::filesystem::path& entry);

 private:
  void prune();
  void recover();
  std::filesystem::path m_folder;
  platform::file_calls* m_calls;
  std::mutex m_mutex;
};

}  // namespace dorvan::services::reporting
