#include "services/updater/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/semver.h"

namespace dorvan::services::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_record_limit = 4096;

auto take_line(std::string_view& text, std::string_view key) -> std::expected<std::string, std::string> {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::unexpected("the line `" + std::string(key) + "=` does not end");
  const auto line = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
    return std::unexpected("the line `" + std::string(key) + "=` is missing");
  auto value = std::string(line.substr(key.size() + 1));
  if (value.empty()) return std::unexpected("the line `" + std::string(key) + "=` is empty");
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected("the line `" + std::string(key) + "=` holds a control character");
  return value;
}

auto is_regular(const fs::path& p, bool executable) -> bool {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

auto parse_bundle_record(std::string_view text) -> std::expected<bundle_record, std::string> {
  bundle_record out;
  auto id = take_line(text, "identifier");
  if (!id) return std::unexpected(id.error());
  auto version = take_line(text, "version");
  if (!version) return std::unexpected(version.error());
  if (!text.empty()) return std::unexpected(std::string("the record has more than two lines"));
  return bundle_record{std::move(*id), std::move(*version)};
}

auto read_bundle_record(const fs::path& folder) -> std::expected<bundle_record, std::string> {
  const auto file = folder / k_bundle_record_file;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  std::string text;
  std::expected<bundle_record, std::string> result = std::unexpected(std::string("it is not a regular file"));
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[k_record_limit + 1];
    ssize_t n = 0;
    while (text.size() <= k_record_limit && (n = ::read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    result = text.size() > k_record_limit ? std::unexpected(std::string("it is larger than 4 KiB"))
                                          : parse_bundle_record(text);
  }
  ::close(fd);
  return result;
}

auto not_a_release_bundle() -> std::string {
  return "This installation is not a release bundle and does not update itself: update it with the package "
         "manager that installed it, or install a new release";
}

auto check_installed_bundle(const fs::path& bundle, const fs::path& executable, std::string_view identifier)
    -> std::expected<void, std::string> {
  // The running executable sits at the top of the folder the record is in.
  if (executable.empty() || executable.parent_path() != bundle || !is_regular(executable, true))
    return std::unexpected(not_a_release_bundle());
  auto record = read_bundle_record(bundle);
  if (!record || record->identifier != identifier) return std::unexpected(not_a_release_bundle());
  return {};
}

auto check_new_bundle(const fs::path& folder, const bundle_expectation& expected) -> std::expected<void, std::string> {
  const auto refuse = [](const std::string& why) -> std::expected<void, std::string> {
    return std::unexpected("the update archive is not a release bundle: " + why);
  };
  auto record = read_bundle_record(folder);
  if (!record)
    return refuse("its record `" + std::string(k_bundle_record_file) + "` cannot be read (" + record.error() + ")");
  if (record->identifier != expected.identifier)
    return refuse("its record names `" + record->identifier + "`, not `" + expected.identifier + "`");
  const auto named = semver::parse(record->version);
  const auto offered = semver::parse(expected.version);
  if (!named || !offered || named->to_string() != offered->to_string())
    return refuse("its record names version " + record->version + ", but the update service offers " +
                  expected.version);
  if (!is_regular(folder / expected.executable, false))
    return refuse("the executable `" + expected.executable + "` is missing");
  if (!is_regular(folder / expected.executable, true))
    return refuse("the executable `" + expected.executable + "` is not executable");
  for (const auto module : k_bundle_modules)
    if (!is_regular(folder / module, false)) return refuse("the module `" + std::string(module) + "` is missing");
  return {};
}

}  // namespace dorvan::services::updater
