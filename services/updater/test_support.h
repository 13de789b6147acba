#pragma once
// Fixtures of the updater's tests: real minisign key pairs and signatures,
// gzip tar archives written entry by entry, and the update service on
// loopback.

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace dorvan::services::updater::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline auto read_file(const fs::path& p) -> std::string {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

using temp_dir = dorvan::test_support::temp_folder;

// Runs a program and waits; returns its exit status (-1 when it did not run).
inline auto run(const std::vector<std::string>& args, std::string* output = nullptr) -> int {
  return dorvan::test_support::run_program(args, output);
}

inline auto base64_encode(std::string_view data) -> std::string {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                   static_cast<unsigned char>(data[i + 2]);
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  if (i + 1 == data.size()) {
    const auto n = static_cast<unsigned char>(data[i]) << 16;
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const auto n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

// A minisign key pair without a password, made by the minisign tool.
struct key_pair {
  fs::path secret;
  fs::path pub;
  std::string pub_base64;  // as the configuration carries it

  explicit key_pair(const fs::path& dir, const std::string& name = "key") {
    secret = dir / (name + ".key");
    pub = dir / (name + ".pub");
    if (run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", secret.string()}) != 0)
      throw std::runtime_error("minisign -G failed");
    pub_base64 = base64_encode(read_file(pub));
  }
  // Base64 of the signature file of `file`, as the manifest carries it.
  auto sign(const fs::path& file, bool legacy = false, const std::string& comment = "test release") const
      -> std::string {
    const auto sig = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign", "-S", "-s", secret.string(), "-m", file.string(),
                                     "-x",       sig,  "-t", comment};
    if (legacy) args.push_back("-l");
    if (run(args) != 0) throw std::runtime_error("minisign -S failed");
    return base64_encode(read_file(sig));
  }
};

struct tar_entry {
  enum class kind { file, dir, symlink, hardlink } type = kind::file;
  std::string path;
  std::string data;  // file contents, or the link target
  unsigned mode = 0644;
};

// A gzip-compressed tar archive of exactly these entries, in this order.
inline auto make_archive(const std::vector<tar_entry>& entries) -> std::vector<std::uint8_t> {
  std::vector<std::uint8_t> out(64 * 1024 * 1024);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case tar_entry::kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case tar_entry::kind::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case tar_entry::kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case tar_entry::kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == tar_entry::kind::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The identifier that a release bundle's record names.
inline constexpr const char* k_identifier = "com.dazadozari.dorvanbuilder";

inline auto bundle_record_text(const std::string& version, const std::string& identifier = k_identifier)
    -> std::string {
  return "identifier=" + identifier + "\nversion=" + version + "\n";
}

// The entries that make the top folder `top` a release bundle of `version`:
// its record, the executable and the four modules.
inline auto release_bundle_entries(const std::string& top, const std::string& version) -> std::vector<tar_entry> {
  return {{tar_entry::kind::file, top + "/.dorvan-bundle", bundle_record_text(version), 0644},
          {tar_entry::kind::file, top + "/dorvan-builder", "#!/bin/sh\necho " + version + "\n", 0755},
          {tar_entry::kind::file, top + "/libdorvan-builder.so", "module " + version, 0644},
          {tar_entry::kind::file, top + "/libdorvan-builder-reporter.so", "reporter " + version, 0644},
          {tar_entry::kind::file, top + "/libdorvan-builder-http.so", "http " + version, 0644},
          {tar_entry::kind::dir, top + "/web-process", "", 0755},
          {tar_entry::kind::file, top + "/web-process/libdorvan-builder-web.so", "web " + version, 0644}};
}

// The same, written into the existing folder `folder`.
inline void write_release_bundle(const fs::path& folder, const std::string& version) {
  for (const auto& e : release_bundle_entries("top", version)) {
    const auto file = folder / fs::path(e.path).lexically_relative("top");
    if (e.type == tar_entry::kind::dir) {
      fs::create_directories(file);
      continue;
    }
    write_file(file, e.data);
    fs::permissions(file, static_cast<fs::perms>(e.mode));
  }
}

// The update service on loopback over HTTPS, with a certificate made for
// 127.0.0.1. It serves routes given as JSON (changed at any time):
// {"/path": {"status": 200, "body": "text" | "body_file": "path",
// "headers": {"Name": "value"}, "no_length": false, "stall_after": n}}.
// With "no_length" the body goes without Content-Length (the connection's
// end closes it); with "stall_after" only the first n bytes of the body go,
// and then nothing. Each request is recorded as {"path", "headers"}.
class https_server {
 public:
  explicit https_server(const fs::path& dir)
      : m_identity(dorvan::test_support::make_loopback_identity(dir)),
        m_server([this](const dorvan::test_support::recorded_request& r) { return answer(r); }, m_identity) {}

  void set_routes(const json& routes) {
    std::lock_guard lock(m_mutex);
    m_routes = routes;
  }
  auto url(std::string_view path) const -> std::string { return m_server.url(path); }
  auto cert() const -> const fs::path& { return m_identity.cert; }
  auto requests() const -> std::vector<json> {
    std::vector<json> out;
    for (const auto& r : m_server.requests()) {
      json headers = json::array();
      for (const auto& [name, value] : r.headers) headers.push_back({name, value});
      out.push_back({{"path", r.target}, {"headers", headers}});
    }
    return out;
  }
  void clear_requests() { m_server.clear_requests(); }

 private:
  auto answer(const dorvan::test_support::recorded_request& r) -> std::optional<dorvan::test_support::canned_response> {
    json route;
    {
      std::lock_guard lock(m_mutex);
      route = m_routes.contains(r.target) ? m_routes[r.target] : json{{"status", 404}, {"body", "not found"}};
    }
    dorvan::test_support::canned_response out(route.value("status", 200));
    out.body = route.contains("body_file") ? read_file(route["body_file"].get<std::string>())
                                           : route.value("body", std::string());
    if (route.contains("headers"))
      for (const auto& [name, value] : route["headers"].items())
        out.headers.emplace_back(name, value.get<std::string>());
    out.no_length = route.value("no_length", false);
    if (route.contains("stall_after")) out.stall_after = route["stall_after"].get<std::size_t>();
    return out;
  }

  std::mutex m_mutex;
  json m_routes = json::object();
  dorvan::test_support::tls_identity m_identity;
  dorvan::test_support::loopback_server m_server;
};

// A loopback port with nothing listening on it.
inline auto closed_port() -> int {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace dorvan::services::updater::testing
