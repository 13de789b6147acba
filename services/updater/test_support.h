#pragma once
// Fixtures of the updater's tests: temporary folders, child processes, real
// minisign key pairs and signatures, gzip tar archives written entry by entry,
// and an HTTPS server on loopback.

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
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

struct temp_dir {
  fs::path path;
  explicit temp_dir(const fs::path& base = fs::temp_directory_path()) {
    std::string templ = (base / "dorvan-updater-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// Runs a program and waits; returns its exit status (-1 when it did not run).
inline auto run(const std::vector<std::string>& args, std::string* output = nullptr) -> int {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
// its record, the executable and the three modules.
inline auto release_bundle_entries(const std::string& top, const std::string& version) -> std::vector<tar_entry> {
  return {{tar_entry::kind::file, top + "/.dorvan-bundle", bundle_record_text(version), 0644},
          {tar_entry::kind::file, top + "/dorvan-builder", "#!/bin/sh\necho " + version + "\n", 0755},
          {tar_entry::kind::file, top + "/libdorvan-builder.so", "module " + version, 0644},
          {tar_entry::kind::file, top + "/libdorvan-builder-reporter.so", "reporter " + version, 0644},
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

// An HTTPS server on loopback with a certificate made for 127.0.0.1.
class https_server {
 public:
  explicit https_server(const fs::path& dir) : m_dir(dir) {
    m_cert = dir / "server.pem";
    const auto key = dir / "server.key";
    if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
             m_cert.string()}) != 0)
      throw std::runtime_error("openssl could not make the certificate");
    set_routes(json::object());
    write_file(dir / "requests.log", "");
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {"python3",  DORVAN_SOURCE_DIR "/services/updater/testing/update_server.py",
                                     "--cert",   m_cert.string(),
                                     "--key",    key.string(),
                                     "--routes", (dir / "routes.json").string(),
                                     "--log",    (dir / "requests.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("could not start the server");
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    m_port = std::stoi(line);
  }
  ~https_server() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  https_server(const https_server&) = delete;
  https_server& operator=(const https_server&) = delete;

  void set_routes(const json& routes) { write_file(m_dir / "routes.json", routes.dump()); }
  auto url(std::string_view path) const -> std::string {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }
  auto cert() const -> const fs::path& { return m_cert; }
  auto requests() const -> std::vector<json> {
    std::vector<json> out;
    std::istringstream in(read_file(m_dir / "requests.log"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

 private:
  fs::path m_dir;
  fs::path m_cert;
  pid_t m_pid = 0;
  int m_port = 0;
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
