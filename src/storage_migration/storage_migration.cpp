#include "storage_migration/storage_migration.h"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace dorvan::storage_migration {
namespace {

namespace fs = std::filesystem;

// SAX handler for the JSON reader that builds nothing: it notes the kind of the
// top-level value and keeps the reader's description of a syntax error.
class top_level_probe {
 public:
  bool null() { return value(false); }
  bool boolean(bool) { return value(false); }
  bool number_integer(nlohmann::json::number_integer_t) { return value(false); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return value(false); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return value(false); }
  bool string(std::string&) { return value(false); }
  bool binary(nlohmann::json::binary_t&) { return value(false); }
  bool start_object(std::size_t) { return value(true); }
  bool key(std::string&) {
    // Any member at all means the top-level object has one.
    m_has_member = true;
    return true;
  }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return value(false); }
  bool end_array() { return true; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // what() starts with the library's "[json.exception.parse_error.101] " tag;
    // the page gets the sentence after it.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
      if (auto end = text.find("] "); end != std::string_view::npos) {
        text.remove_prefix(end + 2);
      }
    }
    m_error = text;
    return false;
  }

  auto top_level_is_object() const -> bool { return m_object; }
  auto has_member() const -> bool { return m_has_member; }
  auto error() const -> const std::string& { return m_error; }

 private:
  auto value(bool object) -> bool {
    if (!m_seen) {
      m_seen = true;
      m_object = object;
    }
    return true;
  }

  bool m_seen = false;
  bool m_object = false;
  bool m_has_member = false;
  std::string m_error;
};

enum class payload_shape { not_object, empty_object, object_with_members };

// What the payload is, when it is one JSON value followed by nothing but
// whitespace. simdjson decides the common case several times faster than the
// SAX reader; it is stricter in a few corners (integers beyond 64 bits,
// nesting deeper than 1024) and its messages give no position, so whatever it
// refuses goes to the reader, whose verdict and wording stand.
auto shape_of(std::string_view payload) -> std::expected<payload_shape, std::string> {
  {
    simdjson::dom::parser parser;
    auto document = parser.parse(payload.data(), payload.size(), /*realloc_if_needed=*/true);
    if (document.error() == simdjson::SUCCESS) {
      const auto object = document.value_unsafe().get_object();
      if (object.error() != simdjson::SUCCESS) {
        return payload_shape::not_object;
      }
      return object.value_unsafe().size() == 0 ? payload_shape::empty_object : payload_shape::object_with_members;
    }
  }
  top_level_probe probe;
  if (!nlohmann::json::sax_parse(payload.data(), payload.data() + payload.size(), &probe)) {
    return std::unexpected(probe.error());
  }
  if (!probe.top_level_is_object()) {
    return payload_shape::not_object;
  }
  return probe.has_member() ? payload_shape::object_with_members : payload_shape::empty_object;
}

// Checks the payload and says whether it holds at least one member.
auto checked_payload(std::string_view payload) -> std::expected<bool, std::string> {
  if (payload.size() > k_max_payload_bytes) {
    return std::unexpected<std::string>("Web storage migration is too large");
  }
  auto shape = shape_of(payload);
  if (!shape) {
    return std::unexpected(std::move(shape.error()));
  }
  if (*shape == payload_shape::not_object) {
    return std::unexpected<std::string>("Web storage migration must be an object");
  }
  return *shape == payload_shape::object_with_members;
}

auto holds_a_file(const fs::path& path) -> bool {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

auto random_suffix() -> std::string {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::random_device entropy;
  std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
  std::string suffix(16, '0');
  for (char& c : suffix) {
    c = k_digits[bits & 0xf];
    bits >>= 4;
  }
  return suffix;
}

// Replaces `target` with a file holding exactly `payload`, mode 0600, through
// an owner-only temporary file beside it, e.g.
// ".hosted-origin-storage.json.1f3a9c0e5d7b2a64.tmp" (see platform::staged_file).
auto replace_file(platform::file_calls& calls, const fs::path& target, std::string_view payload)
    -> std::expected<void, std::string> {
  const std::string prefix = "." + target.filename().string() + ".";
  for (int attempt = 0;; ++attempt) {
    auto file =
        platform::staged_file::create(calls, target.parent_path() / (prefix + random_suffix() + ".tmp"), target);
    if (!file) {
      if (file.error() == EEXIST && attempt < 8) continue;
      return std::unexpected(platform::os_error(file.error()));
    }
    if (auto written = file->append(payload); !written) return std::unexpected(platform::os_error(written.error()));
    if (auto committed = file->commit(); !committed) return std::unexpected(platform::os_error(committed.error()));
    return {};
  }
}

auto read_all(int fd, std::string& out) -> int {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      return 0;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

auto migration_path(const platform::app_paths& paths) -> std::expected<std::filesystem::path, std::string> {
  auto dir = paths.app_data_dir();
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  return *dir / k_migration_file_name;
}

auto validate_payload(std::string_view payload) -> std::expected<void, std::string> {
  if (auto checked = checked_payload(payload); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

auto save_web_storage_migration(const platform::app_paths& paths, std::string_view payload, platform::file_calls& calls)
    -> std::expected<void, std::string> {
  auto has_member = checked_payload(payload);
  if (!has_member) {
    return std::unexpected(std::move(has_member.error()));
  }
  auto path = migration_path(paths);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  // An empty object carries nothing to hand over: over a file that is already
  // there it would only destroy what an earlier save kept for the hosted page.
  if (!*has_member && holds_a_file(*path)) {
    return {};
  }
  const fs::path parent = path->parent_path();
  if (parent.empty()) {
    return std::unexpected<std::string>("Migration path has no parent directory");
  }
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected(platform::os_error(error.value()));
  }
  return replace_file(calls, *path, payload);
}

auto load_web_storage_migration(const platform::app_paths& paths)
    -> std::expected<std::optional<std::string>, std::string> {
  auto path = migration_path(paths);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::optional<std::string>{};
    }
    return std::unexpected(platform::os_error(errno));
  }
  std::string content;
  int read_error = read_all(fd, content);
  ::close(fd);
  if (read_error != 0) {
    return std::unexpected(platform::os_error(read_error));
  }
  if (!simdjson::validate_utf8(content)) {
    return std::unexpected<std::string>("stream did not contain valid UTF-8");
  }
  return std::optional<std::string>{std::move(content)};
}

auto clear_web_storage_migration(const platform::app_paths& paths) -> std::expected<void, std::string> {
  auto path = migration_path(paths);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(platform::os_error(errno));
  }
  return {};
}

}  // namespace dorvan::storage_migration
