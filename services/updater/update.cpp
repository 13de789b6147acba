/*
 * Finds a newer release through the configured endpoints and downloads its archive, which is
 * handed out only once its signature has been verified. check() turns the first usable manifest
 * into a shared update that carries what the download needs: asset, headers, timeout, proxy,
 * bundle path and public key. download() streams that asset into a work folder, hashing it on the
 * way, and then checks the signature and the version named in it. The returned archive object owns
 * the folder. Failures come back as text in std::expected, while a null update from check() means
 * there is nothing to install.
 */
#include "services/updater/update.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/os_error.h"
#include "services/updater/install.h"
#include "services/updater/minisign.h"
#include "url/url.h"

#ifndef DORVAN_UPDATER_VERSION
// Must be a string literal, since user_agent() joins it to another literal at compile time.
#define DORVAN_UPDATER_VERSION "0"
#endif

namespace dorvan::services::updater {
namespace {

using json = nlohmann::json;

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts keep negative char values away from tolower, where they are undefined.
auto iequals(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void add_default_accept(platform::http_headers& headers, const char* value) {
  if (!platform::find_header(headers, "Accept")) headers.emplace_back("Accept", value);
}

// A timeout or proxy that is not given leaves the request's own default in place.
auto base_request(const std::string& url, platform::http_headers headers,
                  std::optional<std::chrono::milliseconds> timeout, const std::optional<std::string>& proxy)
    -> platform::http_request {
  platform::http_request req;
  req.url = url;
  req.headers = std::move(headers);
  req.user_agent = user_agent();
  if (timeout) req.timeout = *timeout;
  if (proxy) req.proxy = {platform::http_proxy::mode::url, *proxy};
  return req;
}

// Content-Length as a plain decimal number with an optional leading "+".
auto content_length(const platform::http_head& head) -> std::optional<std::uint64_t> {
  auto text = platform::find_header(head.headers, "Content-Length");
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // from_chars does not accept a plus sign, so one is dropped here: "+1024" gives 1024, while
  // "++5", "-5" and "1,024" fail the digit check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits alone can still overflow: 18446744073709551616 is one more than 64 bits hold and counts
  // as no length.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A file's bytes, mapped read-only.
class mapped_file {
 public:
  // Takes over the mapping and unmaps it on destruction, which is why copying is disabled. Size 0
  // stands for an empty file with no mapping behind it.
  mapped_file(void* data, std::size_t size) : m_data(data), m_size(size) {}
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() {
    if (m_size != 0) ::munmap(m_data, m_size);
  }
  auto bytes() const -> std::span<const std::uint8_t> { return {static_cast<const std::uint8_t*>(m_data), m_size}; }

 private:
  void* m_data;
  std::size_t m_size;
};

auto map_file(const std::filesystem::path& file) -> std::expected<std::unique_ptr<mapped_file>, std::string> {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(platform::os_error(e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets a null pointer instead. A mapping stays
  // valid after its descriptor is closed.
  void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(platform::os_error(e));
  return std::make_unique<mapped_file>(data, size);
}

}  // namespace

auto user_agent() -> std::string {
  return "dorvan-builder-updater/" DORVAN_UPDATER_VERSION;
}

// Names are limited to the token characters of HTTP. Values may hold tabs and any byte from 0x20
// up except DEL; this keeps out CR and LF, which would otherwise end the line and begin another
// header.
auto check_header(std::string_view name, std::string_view value) -> std::expected<void, std::string> {
  static constexpr std::string_view k_token = "!#$%&'*+-.^_`|~";
  if (name.empty() || !std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || k_token.find(c) != std::string_view::npos;
      }))
    return std::unexpected(std::string("invalid HTTP header name"));
  if (!std::ranges::all_of(value, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u != 0x7F);
      }))
    return std::unexpected(std::string("failed to parse header value"));
  return {};
}

// Settings, proxy and headers are checked before the first request goes out. A null result covers
// three cases: a bundle that does not pass the installed-bundle check, a 204 answer, and a version
// that is_update turns down.
auto check(platform::http_client& http, const updater_settings& settings, const check_request& request)
    -> std::expected<std::shared_ptr<update>, std::string> {
  if (settings.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  auto bundle = bundle_path_for(settings.executable);
  if (!bundle) return std::unexpected(bundle.error());
  // An installation that a package manager owns is updated by it.
  if (!settings.identifier.empty() && !check_installed_bundle(*bundle, settings.executable, settings.identifier))
    return std::shared_ptr<update>();
  auto current = semver::parse(settings.current_version);
  if (!current) return std::unexpected(current.error());
  if (request.proxy) {
    if (auto p = url::url::parse(*request.proxy); !p) return std::unexpected(p.error());
  }
  // A later header of the same name replaces an earlier one.
  platform::http_headers headers;
  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok) return std::unexpected(ok.error());
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, value);
  }
  // A copy, so that the JSON default for Accept stays out of the headers stored in the update;
  // download() adds a different default to those.
  auto manifest_headers = headers;
  add_default_accept(manifest_headers, "application/json");
  const std::string target = request.target.value_or(settings.platform.os);

  std::optional<std::string> last_error;
  std::optional<release_manifest> manifest;
  // Endpoints are tried in order until one gives a manifest. A failed request, a status outside
  // 2xx or a manifest that parse_manifest rejects moves on to the next. An invalid URL, an
  // oversized answer, a 204 or a body that is not JSON ends the whole check.
  for (const auto& endpoint : settings.endpoints) {
    const auto filled = fill_endpoint(endpoint, settings.current_version, target, settings.platform);
    auto parsed_url = url::url::parse(filled);
    if (!parsed_url) return std::unexpected(parsed_url.error());
    auto manifest_request =
        base_request(std::string(parsed_url->href()), manifest_headers, request.timeout, request.proxy);
    manifest_request.stop = request.stop;
    manifest_request.stall_timeout = request.stall_timeout;
    // Read up to the limit: a larger answer is not a manifest.
    std::string manifest_body;
    bool too_large = false;
    manifest_request.on_body = [&](std::span<const std::byte> chunk) {
      // Accepted chunks never take the body past the limit, so this subtraction cannot wrap.
      if (chunk.size() > k_max_manifest_bytes - manifest_body.size()) {
        too_large = true;
        return false;
      }
      manifest_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return true;
    };
    auto response = http.send(manifest_request);
    // Tested before the response, so that an answer cut short by the callback is reported as too
    // large and not taken for a failed request that the next endpoint may make good.
    if (too_large)
      return std::unexpected("the update service's answer is larger than " +
                             std::to_string(k_max_manifest_bytes >> 20) + " MiB");
    if (!response) {
      last_error = response.error();
      continue;
    }
    response->body = std::move(manifest_body);
    const int status = response->head.status;
    if (status == 204) return std::shared_ptr<update>();
    if (status < 200 || status > 299) continue;
    json body;
    try {
      body = json::parse(response->body);
    } catch (const json::exception& e) {
      return std::unexpected("error decoding response body: " + std::string(e.what()));
    }
    auto read = parse_manifest(body);
    if (!read) {
      last_error = read.error();
      continue;
    }
    manifest = std::move(*read);
    last_error.reset();
    break;
  }
  // A bad status sets no error text, so the general message appears only when no endpoint left a
  // more specific one.
  if (!manifest) {
    if (last_error) return std::unexpected(*last_error);
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  // A manifest without this platform fails even when it offers nothing newer.
  auto asset = resolve_asset(*manifest, request.target, settings.platform);
  if (!asset) return std::unexpected(asset.error());
  if (!is_update(*current, manifest->version, request.allow_downgrades)) return std::shared_ptr<update>();

  auto u = std::make_shared<update>();
  u->version = manifest->version;
  u->current_version = settings.current_version;
  u->notes = manifest->notes;
  u->date = manifest->pub_date;
  u->raw = std::move(manifest->raw);
  u->asset = std::move(*asset);
  u->target = target;
  u->headers = std::move(headers);
  u->timeout = request.timeout;
  u->proxy = request.proxy;
  u->bundle = std::move(*bundle);
  u->pubkey = settings.pubkey;
  return u;
}

// The rid lets the receiver refer to this update later; a missing date or missing notes become
// JSON null.
auto metadata(const update& u, shell::resource_table::id rid) -> json {
  return json{{"rid", rid},
              {"currentVersion", u.current_version},
              {"version", u.version.to_string()},
              {"date", u.date ? json(*u.date) : json(nullptr)},
              {"body", u.notes ? json(*u.notes) : json(nullptr)},
              {"rawJson", u.raw}};
}

// An empty path means no folder was taken over. Once download() has handed its folder to this
// object, each early return there also removes the partial archive.
verified_archive::~verified_archive() {
  if (!folder.path.empty()) (void)remove_tree(folder.path);
}

auto download(platform::http_client& http, const update& u, const platform::http_headers& extra_headers,
              std::optional<std::chrono::milliseconds> timeout, const std::function<void(const json&)>& progress,
              const download_options& options) -> std::expected<std::unique_ptr<verified_archive>, std::string> {
  for (const auto& [name, value] : extra_headers)
    if (auto ok = check_header(name, value); !ok) return std::unexpected(ok.error());
  auto headers = u.headers;
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  add_default_accept(headers, "application/octet-stream");
  // A timeout given for the download wins over the one kept from the check.
  auto req = base_request(u.asset.url, std::move(headers), timeout ? timeout : u.timeout, u.proxy);
  // The signature covers the file as published: a Content-Encoding label on
  // it (common for .gz files) must not get it decoded.
  req.decode_content = false;
  req.stall_timeout = options.stall_timeout;
  req.stop = options.stop;
  // Archives are large: fewer, larger reads from the connection.
  req.receive_buffer = 256 * 1024;

  auto& disk = options.disk != nullptr ? *options.disk : platform::system_disk();
  auto work = make_work_folder(u.bundle, disk);
  if (!work) return std::unexpected(work.error());
  auto held = std::make_unique<verified_archive>();
  // Built before the next line moves the folder out of work.
  held->file = work->path / "archive.tar.gz";
  held->folder = std::move(*work);
  // The archive may take what is free beside the bundle now, no more.
  std::optional<std::uint64_t> free;
  // When the free space cannot be read, the limit stays unset and neither size check below
  // applies.
  if (auto f = disk.free_space(held->folder.path)) free = *f;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> too_large;
  auto& files = options.files != nullptr ? *options.files : platform::system_file_calls();
  // Under a name of its own until all of it is on the disk.
  auto staged = platform::staged_file::create(files, held->folder.path / "archive.tar.gz.part", held->file);
  if (!staged) return std::unexpected(platform::os_error(staged.error()));

  int status = 0;
  std::optional<std::uint64_t> length;
  bool started = false;
  int write_error = 0;
  // Hashed as it arrives: the check after the download then costs nothing more.
  prehash hash;
  const auto post = [&](const json& message) {
    try {
      if (progress) progress(message);
    } catch (...) {
      // A progress message that cannot be sent does not stop the download.
    }
  };
  // Refuses the body on a status outside 2xx, or when the declared length already exceeds the free
  // space. Without a usable length, the running count in on_body sets the limit.
  req.on_head = [&](const platform::http_head& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    length = content_length(head);
    if (length && free && *length > *free) {
      too_large = *length;
      return false;
    }
    return true;
  };
  req.on_body = [&](std::span<const std::byte> chunk) {
    // Started goes out with the first chunk, not with the head, so a refused response never
    // announces a start.
    if (!started) {
      started = true;
      post(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
    }
    // Counted before writing, so the chunk that crosses the limit is not stored. With 1000 bytes
    // free and 900 received, a chunk of 200 stops the transfer and reports 1100.
    received += chunk.size();
    if (free && received > *free) {
      too_large = received;
      return false;
    }
    if (auto written = staged->append(chunk); !written) {
      write_error = written.error();
      return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
    hash.update({p, chunk.size()});
    post(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return true;
  };
  auto response = http.send(req);
  // The archive gets its final name only after a complete, successful transfer.
  if (write_error == 0 && !too_large && response && status >= 200 && status <= 299) {
    if (auto committed = staged->commit(); !committed) write_error = committed.error();
  }
  // The causes noted by the callbacks come before the error from send, which may say only that the
  // transfer was stopped. Status 0 means no head arrived.
  if (too_large) return std::unexpected(not_enough_space(*too_large, *free));
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected("`Download request failed with status: " + status_text(status) + "`");
  if (write_error != 0) return std::unexpected(platform::os_error(write_error));
  if (!response) return std::unexpected(response.error());
  // Tells that the bytes are on the disk, not that the archive was accepted: the signature is
  // checked after this.
  post(json{{"event", "Finished"}});

  auto signature = read_release_signature(u.pubkey, u.asset.signature);
  if (!signature) return std::unexpected(signature.error());
  const auto digest = hash.finish();
  // A prehashed signature covers the digest, so the file need not be read again.
  if (signature->signature.prehashed) {
    if (auto ok = verify(signature->key, signature->signature, {}, &digest); !ok) return std::unexpected(ok.error());
  } else {
    // The legacy form signs the data itself: verified over the whole file.
    auto whole = map_file(held->file);
    if (!whole) return std::unexpected(whole.error());
    if (auto ok = verify(signature->key, signature->signature, (*whole)->bytes(), nullptr); !ok)
      return std::unexpected(ok.error());
  }
  // The signed comment names the release it was made for: an archive of
  // another release, served under this manifest, is not installed.
  if (auto named = signed_version(signature->signature.trusted_comment)) {
    // Both versions are compared in the form to_string gives them, and a signed version that does
    // not parse is refused.
    const auto parsed = semver::parse(*named);
    const auto offered = u.version.to_string();
    if (!parsed || parsed->to_string() != offered)
      return std::unexpected("The update archive is signed as version " + *named + ", but the update service offers " +
                             offered);
  }
  return held;
}

}  // namespace dorvan::services::updater
