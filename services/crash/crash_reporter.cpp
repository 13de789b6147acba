/*
 * Serves crash requests over a local socket and turns them into minidumps on disk.
 * serve_crash_reporter takes over or makes the listening socket, waits for the one accepted peer
 * and hands its connection to serve_connection, which reads a request, has take_dump write the
 * file, answers with one byte and then calls on_dump. The dump folder is the state shared between
 * processes: a file's name tells whether it is whole and who holds it, so owned_name and
 * split_owned_name must agree on the format. Tying the process to its parent is separate, and is
 * released before work that must outlive that parent.
 */
#include "services/crash/crash_reporter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/entropy.h"
#include "platform/file.h"
#include "platform/process_reader.h"
#include "services/crash/crash_request.h"
#include "services/crash/minidump_writer.h"

namespace dorvan::services::crash {
namespace {

// On Linux this clock is the same for all processes, so the result can be compared with the fault
// time a crashed process put in its request. 2 s and 5 ns give 2000000005.
auto monotonic_ns() -> std::uint64_t {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Owns one descriptor and closes it at the end of the scope, whichever return is taken. Copying is
// deleted because two owners would close the same number twice; a negative value owns nothing.
class fd_closer {
 public:
  explicit fd_closer(int fd) : m_fd(fd) {}
  fd_closer(const fd_closer&) = delete;
  auto operator=(const fd_closer&) -> fd_closer& = delete;
  ~fd_closer() {
    if (m_fd >= 0) close(m_fd);
  }
  auto get() const -> int { return m_fd; }

 private:
  int m_fd;
};

auto peer_of(int fd) -> std::optional<ucred> {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Reads exactly `out.size()` bytes; false at the end of the stream.
auto read_exact(int fd, std::span<std::byte> out) -> bool {
  std::size_t done = 0;
  // A stream socket may deliver a request in pieces, so reading goes on until the buffer is full.
  // An interrupted read is tried again; an error counts like the end of the stream, and a partial
  // request is given up.
  while (done < out.size()) {
    const ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

auto dump_name() -> std::string {
  std::array<std::byte, 16> bytes{};
  platform::system_entropy().fill(bytes);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string name;
  // Two digits a byte, high half first: 0xa7 becomes "a7", so 16 bytes give 32 digits. event_id_of
  // in crash_report.cpp accepts just this length and alphabet as an event id.
  for (const auto b : bytes) {
    name += k_hex[static_cast<unsigned>(b) >> 4];
    name += k_hex[static_cast<unsigned>(b) & 0xf];
  }
  return name + ".dmp";
}

#if defined(DORVAN_TEST_HOOKS)
// Test builds only: DORVAN_TEST_DUMP_FAULT makes the reporter fault when half
// of a dump is on disk, as a second fault while the dump is written would.
void fault_while_writing_if_told() {
  const char* fault = std::getenv("DORVAN_TEST_DUMP_FAULT");
  if (fault == nullptr || *fault == '\0') return;
  static volatile std::uintptr_t bad_address = 0x18;
  *reinterpret_cast<volatile int*>(bad_address) = 1;
}
#else
void fault_while_writing_if_told() {}
#endif

}  // namespace

auto write_dump_file(platform::file_calls& calls, const std::filesystem::path& path, const std::string& bytes) -> bool {
  auto file = platform::staged_file::create(calls, path.parent_path() / owned_name(k_writing_prefix, path), path);
  if (!file) return false;
  const std::string_view all(bytes);
  // The split gives the test hook a point with part of the dump written; 5 bytes go out as 2 and
  // then 3.
  const auto half = all.size() / 2;
  if (!file->append(all.substr(0, half))) return false;
  fault_while_writing_if_told();
  return file->append(all.substr(half)) && file->commit();
}

namespace {

auto process_alive(pid_t pid) -> bool {
  // Signal 0 delivers nothing and just checks that the process exists; EPERM means it exists but
  // belongs to someone else. Zero and negative ids are ruled out first because kill() takes them
  // for process groups.
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The process and the dump's own name in "<prefix><pid>-<name>".
auto split_owned_name(std::string_view name, std::string_view prefix) -> std::optional<std::pair<pid_t, std::string>> {
  if (!name.starts_with(prefix)) return std::nullopt;
  // With the prefix ".writing-", ".writing-412-ab.dmp" leaves "412-ab.dmp": the dash is at 3, the
  // process is 412 and the dump's own name is "ab.dmp".
  const auto rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  pid_t pid = 0;
  if (dash == std::string_view::npos || std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc() ||
      pid <= 0) {
    return std::nullopt;
  }
  const auto own = rest.substr(dash + 1);
  // tidy_dump_folder renames to this name inside the dump folder, so it must not contain a slash,
  // nor begin with a dot, which would hide the dump from leftover_dumps.
  if (own.empty() || own.starts_with('.') || own.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{pid, std::string(own)};
}

// Holds the crashed process's threads while the dump is taken; they go on
// before the answer is sent.
auto take_dump(const crash_request& request, const std::filesystem::path& dir) -> std::optional<written_dump> {
  std::string bytes;
  {
    // The attachment lives just for this block and the dump is built in memory, so the slower work
    // on the disk happens after the threads are let go.
    auto process = platform::attach_process(request.pid);
    if (!process) return std::nullopt;
    bytes = write_minidump(**process, request);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Done before the new name exists, so the new dump cannot be among those removed. With the
  // default of 10, at most 9 stay and this one is the tenth.
  make_room_for_dump(dir);
  written_dump dump{dir / dump_name(), bytes.size(), request.fault_time_ns, 0};
  if (!write_dump_file(platform::system_file_calls(), dump.file, bytes)) return std::nullopt;
  dump.written_time_ns = monotonic_ns();
  return dump;
}

// Serves one connected peer until it goes away.
void serve_connection(int fd, const reporter_options& options) {
  for (;;) {
    // Requests have a fixed size and no length in front. One that fails the checks is still read
    // whole, so it gets the answer 0 and the next read starts at the next request.
    std::array<std::byte, sizeof(crash_request)> raw{};
    if (!read_exact(fd, raw)) return;
    auto request = parse_crash_request(raw);
    std::optional<written_dump> dump;
    // Only the peer's own threads are dumped: a request naming another
    // process is answered without touching it.
    if (request && request->pid == options.peer) dump = take_dump(*request, options.dump_dir);
    const char answer = dump ? 1 : 0;
    // A peer that has gone must not end this process with SIGPIPE.
    while (send(fd, &answer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // Comes after the answer, so the crashed process does not wait for the reporting.
    if (dump && options.on_dump) options.on_dump(*dump);
  }
}

}  // namespace

auto owned_name(std::string_view prefix, const std::filesystem::path& dump) -> std::filesystem::path {
  // Takes just the file name of `dump`, so callers put the folder in front again. The process id
  // keeps two reporters from using the same name for one dump.
  return std::string(prefix) + std::to_string(getpid()) + "-" + dump.filename().string();
}

void make_room_for_dump(const std::filesystem::path& dir, std::size_t keep) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> dumps;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".dmp") continue;
    // The extension test alone is not enough: names under the writing and reporting prefixes end
    // in ".dmp" too.
    if (it->path().filename().string().starts_with('.')) continue;
    dumps.emplace_back(it->last_write_time(ec), it->path());
  }
  std::sort(dumps.begin(), dumps.end());
  // With 12 dumps and `keep` 10, i runs over 0, 1 and 2, which leaves 9. The second condition
  // matters when `keep` is 0, where the first would let i reach dumps.size().
  for (std::size_t i = 0; i + keep <= dumps.size() && i < dumps.size(); ++i)
    std::filesystem::remove(dumps[i].second, ec);
}

// Has to run before leftover_dumps, as it does in run_crash_reporter, for a dump given back its
// own name here to be reported in the same start.
void tidy_dump_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (auto writing = split_owned_name(name, k_writing_prefix)) {
      if (!process_alive(writing->first)) unlink(it->path().c_str());
    } else if (auto reporting = split_owned_name(name, k_reporting_prefix)) {
      if (!process_alive(reporting->first)) rename(it->path().c_str(), (dir / reporting->second).c_str());
    }
  }
}

auto follow_application() -> pid_t {
  pid_t application = 0;
  if (const char* named = std::getenv(k_application_variable); named != nullptr && *named != '\0') {
    const std::string_view text(named);
    if (std::from_chars(text.data(), text.data() + text.size(), application).ec != std::errc()) application = 0;
  }
  if (application <= 0) application = getppid();
  // Asked before the parent is checked. The other way round, a parent ending between the two steps
  // would neither be noticed nor cause the signal.
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // The application may have ended before the request: this process belongs
  // to another parent then.
  return getppid() == application ? application : 0;
}

void stop_following_application() {
  prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
}

auto listen_at(const std::filesystem::path& path) -> std::expected<int, int> {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array and must also hold the closing zero, hence >=. An empty path would
  // leave a leading zero byte, which Linux reads as an abstract name and not as a file.
  if (path.empty() || path.native().size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Only this user may open the socket; the peer checks still apply.
  const mode_t old_mask = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (bound != 0 || listen(fd, 4) != 0) {
    // Saved at once, since unlink and close may overwrite errno. The path is removed just when
    // bind made it; if bind failed because something is already there, that stays.
    const int e = errno;
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return std::unexpected(e);
  }
  return fd;
}

namespace {

// The socket the application made for this process, when k_inherited_listener_fd
// is one that listens at `path`; -1 otherwise.
auto inherited_listener(const std::string& path) -> int {
  const int fd = k_inherited_listener_fd;
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) return -1;
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX) return -1;
  // The comparison is bounded because sun_path need not end in a zero when the path fills it.
  if (std::strncmp(address.sun_path, path.c_str(), sizeof address.sun_path) != 0) return -1;
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

void drop_inherited_listener(const std::filesystem::path& path) {
  // The path is removed just when the inherited descriptor is shown to listen there; otherwise it
  // may be another process's socket.
  if (const int fd = inherited_listener(path.native()); fd >= 0) {
    unlink(path.c_str());
    close(fd);
  }
}

auto serve_crash_reporter(const reporter_options& options) -> int {
  const auto& path = options.socket_path.native();
  int own = inherited_listener(path);
  if (own < 0) {
    auto made = listen_at(options.socket_path);
    if (!made) return 1;
    own = *made;
  }
  const fd_closer listener(own);

  // The peer is normally this process's parent, which can be watched
  // without signalling it.
  const bool peer_is_parent = getppid() == options.peer;
  // peer_is_parent is settled once, before waiting: after the parent ends getppid() gives another
  // id, and that change is the sign looked for here.
  auto peer_gone = [&] { return peer_is_parent ? getppid() != options.peer : kill(options.peer, 0) != 0; };
  int connection = -1;
  while (connection < 0) {
    if (peer_gone()) {
      unlink(path.c_str());
      return 0;
    }
    pollfd waiting{listener.get(), POLLIN, 0};
    // The 250 ms limit brings the loop back to peer_gone even when nobody connects. A failed or
    // interrupted poll goes round the same way.
    if (poll(&waiting, 1, 250) <= 0) continue;
    const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto cred = peer_of(fd);
    // The kernel supplies these credentials, so the peer cannot just claim them. A connection that
    // does not match is closed and the wait goes on.
    if (cred && cred->pid == options.peer && cred->uid == getuid()) {
      connection = fd;
    } else {
      close(fd);
    }
  }
  unlink(path.c_str());
  const fd_closer peer(connection);
  serve_connection(peer.get(), options);
  return 0;
}

auto temporary_folder() -> std::filesystem::path {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

}  // namespace dorvan::services::crash
