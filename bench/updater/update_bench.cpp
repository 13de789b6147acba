// The updater's steps as one process each, for run.py to time against the
// public tools: `download` (fetch over HTTPS and verify the signature),
// `extract` (unpack an archive file), `update` (download, verify and install
// into a bundle folder). Downloads are written beside `--bundle`. Prints one JSON line: seconds and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "services/updater/install.h"
#include "services/updater/update.h"

namespace {

using namespace dorvan;
using namespace dorvan::services::updater;

auto arg(int argc, char** argv, const char* name) -> std::string {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return {};
}

auto read_all(const std::string& path) -> std::vector<std::uint8_t> {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The high-water mark of this program's own memory (VmHWM). getrusage's
// ru_maxrss would also count the parent's resident set at the fork that
// started us, which Linux carries across exec.
auto peak_rss_bytes() -> long long {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<long long>(ru.ru_maxrss) * 1024;
}

// The archive goes into a work folder beside the bundle (`--bundle`).
auto fetch(int argc, char** argv) -> std::expected<std::unique_ptr<verified_archive>, std::string> {
  auto http = platform::make_http_client({.extra_ca_file = arg(argc, argv, "--ca")});
  update u;
  const auto sig = read_all(arg(argc, argv, "--signature-b64"));
  const auto key = read_all(arg(argc, argv, "--pubkey-b64"));
  u.asset = {arg(argc, argv, "--url"), std::string(sig.begin(), sig.end())};
  u.pubkey = std::string(key.begin(), key.end());
  u.bundle = arg(argc, argv, "--bundle");
  return download(*http, u, {}, std::nullopt, [](const nlohmann::json&) {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s idle|download|extract|install|update [options]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (mode == "idle") {
    auto http = platform::make_http_client({.extra_ca_file = arg(argc, argv, "--ca")});
  } else if (mode == "download") {
    auto bytes = fetch(argc, argv);
    if (!bytes) error = bytes.error();
  } else if (mode == "extract") {
    auto ok = extract_archive(std::filesystem::path(arg(argc, argv, "--archive")), arg(argc, argv, "--into"));
    if (!ok) error = ok.error();
  } else if (mode == "install") {
    // Unpack beside the bundle, sync, swap, sync the folder, remove the old.
    auto ok = install_archive(std::filesystem::path(arg(argc, argv, "--archive")), arg(argc, argv, "--bundle"), nullptr);
    if (!ok) error = ok.error();
  } else if (mode == "update") {
    auto bytes = fetch(argc, argv);
    if (!bytes) {
      error = bytes.error();
    } else {
      auto ok = install_archive((*bytes)->file, arg(argc, argv, "--bundle"), nullptr);
      if (!ok) error = ok.error();
    }
  } else {
    error = "unknown mode " + mode;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("{\"seconds\": %.6f, \"peak_rss\": %lld}\n", seconds, peak_rss_bytes());
  return 0;
}
