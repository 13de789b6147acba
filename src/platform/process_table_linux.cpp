#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/process_table.h"

namespace dorvan::platform {
namespace {

// /proc/<pid>/stat: "pid (comm) state ppid ..." where comm may hold spaces
// and parentheses, so the fields are read after its last ')'.
auto read_stat(const std::filesystem::path& dir, pid_t pid) -> std::optional<process_entry> {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  process_entry entry{.pid = pid};
  fields >> state >> entry.parent;
  std::string skipped;
  // Fields 5 to 21, then 22: the start time.
  for (int i = 5; i <= 21 && fields >> skipped; ++i) {
  }
  fields >> entry.started;
  if (!fields) return std::nullopt;
  entry.ended = state == 'Z' || state == 'X';
  return entry;
}

class linux_process_table final : public process_table {
 public:
  auto self() const -> pid_t override { return ::getpid(); }

  auto list() const -> std::vector<process_entry> override {
    std::vector<process_entry> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size()) continue;
      // A process that ends while the table is read is simply not listed.
      if (auto stat = read_stat(entry.path(), pid)) out.push_back(*stat);
    }
    return out;
  }

  auto program(pid_t pid) const -> std::string override {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    // A replaced executable reads "<path> (deleted)".
    auto name = exe.filename().string();
    constexpr std::string_view k_deleted = " (deleted)";
    if (name.ends_with(k_deleted)) name.resize(name.size() - k_deleted.size());
    return name;
  }

  void kill(pid_t pid) override {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

}  // namespace

auto make_system_process_table() -> std::unique_ptr<process_table> {
  return std::make_unique<linux_process_table>();
}

}  // namespace dorvan::platform
