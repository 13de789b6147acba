/*
 * Stands in for the desktop, so nothing is opened or started. The launching calls flatten their
 * arguments into a request and pass it to record(), which logs it and picks the answer under one
 * mutex. Tests read the log back through requests().
 */
#pragma once
// Test double of the launcher: records every request and answers with set
// results. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace dorvan::platform {

class fake_launcher final : public launcher {
 public:
  struct request {
    std::string kind;  // "default", "with", "show", "spawn"
    std::vector<std::string> args;
    friend bool operator==(const request&, const request&) = default;
  };

  auto open_default(const std::string& target) -> std::expected<void, std::string> override {
    return record({"default", {target}});
  }
  auto open_with(const std::string& program, const std::string& target) -> std::expected<void, std::string> override {
    return record({"with", {program, target}});
  }
  auto show_items(const std::vector<std::filesystem::path>& paths) -> std::expected<void, std::string> override {
    request r{"show", {}};
    for (const auto& p : paths) r.args.push_back(p.string());
    return record(std::move(r));
  }
  auto spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args)
      -> std::expected<void, std::string> override {
    // The parameter hides the member of the same name. The path comes first: "/a" with {"-v"} is
    // logged as {"/a", "-v"}.
    request r{"spawn", {executable.string()}};
    r.args.insert(r.args.end(), args.begin(), args.end());
    return record(std::move(r));
  }
  auto current_executable() const -> std::expected<std::filesystem::path, std::string> override {
    std::lock_guard lock(m_mutex);
    return executable;
  }

  // Returns a copy, so the caller can inspect it unlocked while other threads keep recording.
  auto requests() const -> std::vector<request> {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // Stays in force for every later launching call; current_executable() ignores it.
  void fail_with(std::string message) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
  }

  // Assign std::unexpected to make the lookup fail. Writes here bypass the mutex, so set it before
  // other threads use the fake.
  std::expected<std::filesystem::path, std::string> executable = std::filesystem::path("/opt/vantoro/dorvan-builder");

 private:
  auto record(request r) -> std::expected<void, std::string> {
    std::lock_guard lock(m_mutex);
    // Logged before the failure check, so failed calls appear too.
    m_requests.push_back(std::move(r));
    if (m_failure) return std::unexpected(*m_failure);
    return {};
  }

  mutable std::mutex m_mutex;
  std::vector<request> m_requests;
  std::optional<std::string> m_failure;
};

}  // namespace dorvan::platform
