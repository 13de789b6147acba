#pragma once
// A process made up in memory for tests of what reads processes: threads with
// set registers, memory regions and /proc file texts.

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/process_reader.h"

namespace dorvan::platform {

class fake_process_reader final : public process_reader {
 public:
  pid_t process_id = 100;
  std::vector<pid_t> thread_ids;
  std::map<pid_t, cpu_context> contexts;
  std::map<std::uint64_t, std::string> memory;  // start address -> bytes
  std::map<std::string, std::string> files;
  std::vector<std::uint64_t> reads;  // the addresses asked for, in order

  auto pid() const -> pid_t override { return process_id; }
  auto threads() const -> const std::vector<pid_t>& override { return thread_ids; }
  auto registers(pid_t tid) -> std::optional<cpu_context> override {
    auto it = contexts.find(tid);
    if (it == contexts.end()) return std::nullopt;
    return it->second;
  }
  auto read(std::uint64_t address, std::span<std::byte> out) -> std::size_t override {
    reads.push_back(address);
    for (const auto& [start, bytes] : memory) {
      if (address < start || address >= start + bytes.size()) continue;
      const auto n = std::min<std::size_t>(out.size(), start + bytes.size() - address);
      std::memcpy(out.data(), bytes.data() + (address - start), n);
      return n;
    }
    return 0;
  }
  auto proc_file(const std::string& name) -> std::string override {
    auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
  }
};

}  // namespace dorvan::platform
