#include "services/updater/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>

#include "services/updater/minisign.h"
#include "url/url.h"

#ifndef DORVAN_UPDATER_VERSION
#define DORVAN_UPDATER_VERSION "0"
#endif

namespace dorvan::services::updater {
namespace {

using json = nlohmann::json;

auto iequals(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void add_default_accept(platform::http_headers& headers, const char* value) {
  if (!platform::find_header(headers, "Accept")) headers.emplace_back("Accept", value);
}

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
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

auto user_agent() -> std::string {
  return "dorvan-builder-updater/" DORVAN_UPDATER_VERSION;
}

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

auto check(platform::http_client& http, const updater_settings& settings, const check_request& request)
    -> std::expected<std::shared_ptr<update>, std::string> {
  if (settings.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
  auto bundle = bundle_path_for(settings.executable);
  if (!bundle) return std::unexpected(bundle.error());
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
  auto manifest_headers = headers;
  add_default_accept(manifest_headers, "application/json");
  const std::string target = request.target.value_or(settings.platform.os);

  std::optional<std::string> last_error;
  std::optional<release_manifest> manifest;
  for (const auto& endpoint : settings.endpoints) {
    const auto filled = fill_endpoint(endpoint, settings.current_version, target, settings.platform);
    auto parsed_url = url::url::parse(filled);
    if (!parsed_url) return std::unexpected(parsed_url.error());
    auto response =
        http.send(base_request(std::string(parsed_url->href()), manifest_headers, request.timeout, request.proxy));
    if (!response) {
      last_error = response.error();
      continue;
    }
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

auto metadata(const update& u, shell::resource_table::id rid) -> json {
  return json{{"rid", rid},
              {"currentVersion", u.current_version},
              {"version", u.version.to_string()},
              {"date", u.date ? json(*u.date) : json(nullptr)},
              {"body", u.notes ? json(*u.notes) : json(nullptr)},
              {"rawJson", u.raw}};
}

auto download(platform::http_client& http, const update& u, const platform::http_headers& extra_headers,
              std::optional<std::chrono::milliseconds> timeout, const std::function<void(const json&)>& progress)
    -> std::expected<std::vector<std::uint8_t>, std::string> {
  for (const auto& [name, value] : extra_headers)
    if (auto ok = check_header(name, value); !ok) return std::unexpected(ok.error());
  auto headers = u.headers;
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  add_default_accept(headers, "application/octet-stream");
  auto req = base_request(u.asset.url, std::move(headers), timeout ? timeout : u.timeout, u.proxy);
  // Archives are large: fewer, larger reads from the connection.
  req.receive_buffer = 256 * 1024;

  int status = 0;
  std::optional<std::uint64_t> length;
  std::vector<std::uint8_t> buffer;
  bool started = false;
  bool out_of_memory = false;
  // Hashed as it arrives: the check after the download then costs nothing more.
  prehash hash;
  const auto post = [&](const json& message) {
    try {
      if (progress) progress(message);
    } catch (...) {
      // A progress message that cannot be sent does not stop the download.
    }
  };
  req.on_head = [&](const platform::http_head& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    length = content_length(head);
    // The announced size is only a hint: never reserve more than 1 GiB on it.
    if (length && *length <= (std::uint64_t{1} << 30)) {
      try {
        buffer.reserve(static_cast<std::size_t>(*length));
      } catch (const std::bad_alloc&) {
      }
    }
    return true;
  };
  req.on_body = [&](std::span<const std::byte> chunk) {
    if (!started) {
      started = true;
      post(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
    }
    try {
      const auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
      buffer.insert(buffer.end(), p, p + chunk.size());
      hash.update({p, chunk.size()});
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    }
    post(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return true;
  };
  auto response = http.send(req);
  if (status != 0 && (status < 200 || status > 299))
    return std::unexpected("`Download request failed with status: " + status_text(status) + "`");
  if (out_of_memory) return std::unexpected(std::string("out of memory while downloading the update"));
  if (!response) return std::unexpected(response.error());
  post(json{{"event", "Finished"}});
  const auto digest = hash.finish();
  if (auto ok = verify_release(u.pubkey, u.asset.signature, buffer, &digest); !ok) return std::unexpected(ok.error());
  return buffer;
}

}  // namespace dorvan::services::updater
