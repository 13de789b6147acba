/*
 * Keeps unsent envelopes as files whose names carry all their state: the time stored, the failed
 * tries and, while being sent, the claiming process. store writes a new entry and prunes; entries
 * first recovers what ended processes left, prunes, then lists what remains. A sender claims an
 * entry from that list, then removes it or puts it back. Threads sharing one outbox are kept apart
 * by its mutex in store and entries, while processes rely on renames within the folder.
 */
#include "services/reporting/outbox.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace dorvan::services::reporting {

namespace {

auto now_ms() -> long long {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "<16-digit milliseconds>-<pid>-<sequence>[.a<tries>].envelope"
auto entry_name(long long ms, unsigned attempts = 0) -> std::string {
  // The sequence tells apart entries made in the same millisecond. Zero padding gives the stamp a
  // fixed width, so sorting by name sorts by age: 1700000000000 becomes "0001700000000000".
  static std::atomic<unsigned> sequence{0};
  char name[96];
  std::snprintf(name, sizeof name, "%016lld-%05d-%04u.envelope", ms, static_cast<int>(::getpid() % 100000),
                sequence.fetch_add(1) % 10000);
  return outbox::with_attempts(name, attempts).string();
}

constexpr std::string_view k_entry_suffix = ".envelope";

// The name without its suffix and without its count of tries.
auto entry_base(std::string_view name) -> std::string_view {
  // The name must end in the suffix, which callers check first. "x.a2.envelope" gives "x", while
  // "x.ab.envelope" gives "x.ab", since only digits count as tries.
  name.remove_suffix(k_entry_suffix.size());
  const auto dot = name.rfind(".a");
  if (dot != std::string_view::npos && dot + 2 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot + 2), name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    name = name.substr(0, dot);
  return name;
}

auto entry_stamp(const std::string& name) -> std::optional<long long> {
  long long stamp = 0;
  // The length check comes first so that reading name[16] stays in range.
  if (name.size() <= 17 || name[16] != '-' || !name.ends_with(".envelope")) return std::nullopt;
  if (std::from_chars(name.data(), name.data() + 16, stamp).ec != std::errc()) return std::nullopt;
  return stamp;
}

constexpr std::string_view k_claim_prefix = ".sending-";

// ".sending-<pid>-<entry name>"
auto claimed_name(pid_t pid, const std::string& entry) -> std::string {
  return std::string(k_claim_prefix) + std::to_string(pid) + "-" + entry;
}

// The claiming process and the entry's own name, from a claimed name.
auto parse_claimed(std::string_view name) -> std::optional<std::pair<pid_t, std::string>> {
  if (!name.starts_with(k_claim_prefix)) return std::nullopt;
  const auto rest = name.substr(k_claim_prefix.size());
  // The first dash ends the pid; later ones belong to the entry name.
  // ".sending-42-0001700000000000-00042-0007.envelope" gives 42 and
  // "0001700000000000-00042-0007.envelope".
  const auto dash = rest.find('-');
  pid_t pid = 0;
  if (dash == std::string_view::npos || std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc())
    return std::nullopt;
  return std::pair{pid, std::string(rest.substr(dash + 1))};
}

auto process_alive(pid_t pid) -> bool {
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
  // may not be signalled. Zero and negative values are ruled out because kill takes them as
  // process groups.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

auto outbox::attempts(const std::filesystem::path& entry) -> unsigned {
  const auto name = entry.filename().string();
  if (!name.ends_with(k_entry_suffix)) return 0;
  const auto base = entry_base(name);
  const std::string_view rest = std::string_view(name).substr(base.size());
  if (!rest.starts_with(".a")) return 0;
  unsigned n = 0;
  // For ".a2.envelope", 12 characters less 2 for ".a" and 9 for the suffix leave the one digit.
  const auto digits = rest.substr(2, rest.size() - 2 - k_entry_suffix.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return 0;
  return n;
}

auto outbox::with_attempts(const std::filesystem::path& entry, unsigned attempts) -> std::filesystem::path {
  const auto name = entry.filename().string();
  if (!name.ends_with(k_entry_suffix)) return entry;
  std::string renamed(entry_base(name));
  // Zero tries are written as no marker at all, so such a name equals that of a fresh entry.
  if (attempts > 0) renamed += ".a" + std::to_string(attempts);
  renamed += k_entry_suffix;
  auto out = entry;
  out.replace_filename(renamed);
  return out;
}

auto outbox::store(std::string_view envelope_text, unsigned attempts) -> bool {
  // One that alone would fill the outbox is not kept.
  if (envelope_text.size() > k_max_bytes) return false;
  std::lock_guard lock(m_mutex);
  std::error_code ec;
  std::filesystem::create_directories(m_folder, ec);
  if (ec) return false;
  std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, ec);
  const auto name = entry_name(now_ms(), attempts);
  const auto final_path = m_folder / name;
  // The leading dot hides the half-written file from prune and entries, and staying in the same
  // folder lets a plain rename finish the job.
  const auto temp_path = m_folder / ("." + name + ".tmp");
  const bool ok = platform::replace_file(*m_calls, temp_path, final_path, envelope_text).has_value();
  // Called with the mutex held; prune must not lock it again, since std::mutex is not recursive.
  prune();
  // The new entry may itself have gone to make room; then it was not kept.
  return ok && std::filesystem::exists(final_path, ec);
}

// Puts back what a process that ended left half done.
void outbox::recover() {
  std::error_code ec;
  const auto stale_before = std::filesystem::file_time_type::clock::now() - k_stale_temporary;
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(k_claim_prefix)) {
      const auto claimed = parse_claimed(name);
      // A claim whose process still runs is left alone, this process's own included, as its send
      // may be under way.
      if (!claimed || process_alive(claimed->first)) continue;
      // The entry returns under its old name, so it keeps its stamp and its place in line.
      if (entry_stamp(claimed->second)) ::rename(it->path().c_str(), (m_folder / claimed->second).c_str());
    } else if (name.starts_with(".") && name.ends_with(".tmp")) {
      if (it->last_write_time(ignored) < stale_before) std::filesystem::remove(it->path(), ignored);
    }
  }
}

void outbox::prune() {
  std::error_code ec;
  struct kept_entry {
    std::filesystem::path path;
    std::uintmax_t size = 0;
  };
  std::vector<kept_entry> kept;
  const auto now = now_ms();
  const auto max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(k_max_age).count();
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Names starting with a dot are being written or sent.
    if (name[0] == '.' || !name.ends_with(".envelope")) continue;
    std::error_code ignored;
    const auto stamp = entry_stamp(name);
    // Age comes from the stamp in the name, not from the file's times. A name without a readable
    // stamp cannot be aged, so it goes at once.
    if (!stamp || now - *stamp > max_age_ms) {
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    auto path = it->path();
    // Left as it is, a future stamp would escape the age limit until the clock caught up, and sort
    // as the newest. The new name carries the count of tries over.
    if (*stamp > now) {
      // Written before the clock went back: it ages from now on.
      auto restamped = m_folder / entry_name(now, attempts(path));
      if (::rename(path.c_str(), restamped.c_str()) == 0) path = std::move(restamped);
    }
    const auto size = std::filesystem::file_size(path, ignored);
    // On failure file_size returns the largest possible value, which would upset the total, so
    // such a file counts as 0 bytes.
    kept.push_back({path, ignored ? 0 : size});
  }
  std::sort(kept.begin(), kept.end(), [](const kept_entry& a, const kept_entry& b) { return a.path < b.path; });
  std::uintmax_t total = 0;
  for (const auto& e : kept) total += e.size;
  std::size_t first = 0;
  // Both limits must hold before the loop stops. With 35 small entries the first five go; with
  // four of 20 MiB, 80 exceeds 64, so one goes and 60 remain.
  while (first < kept.size() && (kept.size() - first > k_max_entries || total > k_max_bytes)) {
    std::filesystem::remove(kept[first].path, ec);
    total -= kept[first].size;
    ++first;
  }
}

auto outbox::entries() -> std::vector<std::filesystem::path> {
  std::lock_guard lock(m_mutex);
  // Recovering first lets returned entries count against the limits that prune applies. A folder
  // that does not exist yet just gives an empty list.
  recover();
  prune();
  std::error_code ec;
  std::vector<std::filesystem::path> out;
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".envelope") && it->path().filename().string()[0] != '.')
      out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

void outbox::remove(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
}

auto outbox::claim(const std::filesystem::path& entry) -> std::optional<std::filesystem::path> {
  auto claimed = entry;
  claimed.replace_filename(claimed_name(::getpid(), entry.filename().string()));
  // The rename is the lock: when two processes try the same entry, the second finds the old name
  // gone and gets nothing.
  if (::rename(entry.c_str(), claimed.c_str()) != 0) return std::nullopt;
  return claimed;
}

// An entry named by with_attempts keeps its stamp, so a failed try neither makes it younger nor
// moves it behind later ones.
void outbox::put_back(const std::filesystem::path& claimed, const std::filesystem::path& entry) {
  ::rename(claimed.c_str(), entry.c_str());
}

}  // namespace dorvan::services::reporting
