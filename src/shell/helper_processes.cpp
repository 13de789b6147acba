#include "shell/helper_processes.h"

#include <algorithm>
#include <set>
#include <utility>

namespace dorvan::shell {
namespace {

// A process is known by its pid and its start time: a pid given again to a
// later process is not the helper we saw.
using identity = std::pair<pid_t, std::uint64_t>;

class tracker {
 public:
  tracker(platform::process_table& table, std::span<const std::string_view> programs)
      : m_table(table), m_programs(programs) {}

  // Adds the helpers and descendants that appeared since the last look and
  // returns those still running.
  auto running() -> std::vector<pid_t> {
    const auto all = m_table.list();
    const pid_t self = m_table.self();
    for (const auto& p : all) {
      if (p.parent != self || p.ended || m_seen.contains({p.pid, p.started})) continue;
      const auto name = m_table.program(p.pid);
      if (std::find(m_programs.begin(), m_programs.end(), name) != m_programs.end()) m_seen.insert({p.pid, p.started});
    }
    // Descendants of what is tracked, down to the last generation. A process
    // stays tracked once its parent is gone: orphaned, it is no longer anyone's
    // descendant here, and it is the one most likely to be left behind.
    for (bool grew = true; grew;) {
      grew = false;
      std::set<pid_t> tracked_now;
      for (const auto& p : all) {
        if (m_seen.contains({p.pid, p.started})) tracked_now.insert(p.pid);
      }
      for (const auto& p : all) {
        if (p.ended || !tracked_now.contains(p.parent) || m_seen.contains({p.pid, p.started})) continue;
        m_seen.insert({p.pid, p.started});
        grew = true;
      }
    }
    std::vector<pid_t> out;
    for (const auto& p : all) {
      if (!p.ended && m_seen.contains({p.pid, p.started})) out.push_back(p.pid);
    }
    return out;
  }

  auto seen() const -> std::size_t { return m_seen.size(); }

 private:
  platform::process_table& m_table;
  std::span<const std::string_view> m_programs;
  std::set<identity> m_seen;
};

}  // namespace

auto end_helper_processes(platform::process_table& table, std::span<const std::string_view> programs,
                          const std::function<void()>& pause, int pauses) -> helpers_ended {
  tracker helpers(table, programs);
  helpers_ended result;
  auto running = helpers.running();
  for (int i = 0; i < pauses && !running.empty(); ++i) {
    pause();
    running = helpers.running();
  }
  // What runs after the wait is killed, and so is what appears while the
  // killed ones go (a sandbox that was still starting its program).
  std::set<pid_t> killed;
  for (int i = 0; i < pauses && !running.empty(); ++i) {
    for (const pid_t pid : running) {
      table.kill(pid);
      killed.insert(pid);
    }
    pause();
    running = helpers.running();
  }
  result.killed = killed.size();
  result.seen = helpers.seen();
  return result;
}

}  // namespace dorvan::shell
