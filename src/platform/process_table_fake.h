#pragma once
// A process table made up in memory: tests set the processes and their
// programs, and see which processes were killed. A killed process ends (it
// becomes a zombie) unless it is marked as one that ignores the signal.

#include <algorithm>
#include <map>
#include <set>

#include "platform/process_table.h"

namespace dorvan::platform {

class fake_process_table final : public process_table {
 public:
  pid_t own_pid = 100;
  std::vector<process_entry> processes;
  std::map<pid_t, std::string> programs;
  std::set<pid_t> unkillable;
  std::vector<pid_t> killed;

  auto self() const -> pid_t override { return own_pid; }
  auto list() const -> std::vector<process_entry> override { return processes; }
  auto program(pid_t pid) const -> std::string override {
    const auto it = programs.find(pid);
    return it == programs.end() ? std::string() : it->second;
  }
  void kill(pid_t pid) override {
    killed.push_back(pid);
    if (unkillable.contains(pid)) return;
    for (auto& p : processes) {
      if (p.pid == pid) p.ended = true;
    }
  }

  // Test helpers.
  void add(pid_t pid, pid_t parent, std::string program = {}, std::uint64_t started = 1) {
    processes.push_back({.pid = pid, .parent = parent, .started = started, .ended = false});
    if (!program.empty()) programs[pid] = std::move(program);
  }
  void remove(pid_t pid) {
    std::erase_if(processes, [pid](const process_entry& p) { return p.pid == pid; });
  }
  void reparent(pid_t pid, pid_t parent) {
    for (auto& p : processes) {
      if (p.pid == pid) p.parent = parent;
    }
  }
};

}  // namespace dorvan::platform
