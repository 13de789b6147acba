/*
 * Answers a request path from the asset store and, for HTML, fits the content security policy to
 * the page that is sent. serve_asset decodes the path, tries a fixed list of candidate keys and
 * hands an HTML hit to rewrite_page, which swaps placeholder tokens for random nonces and lists
 * the same nonces in the policy. Page and policy therefore come from one call and must be sent
 * together: a nonce from one response does not match another. No state is kept between requests;
 * the store and the entropy source belong to the caller.
 */
#include "shell/asset_protocol.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "shell/utf8.h"

namespace dorvan::shell {
namespace {

auto hex_value(char c) -> int {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

auto percent_decode(std::string_view in) -> std::string {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two more characters, and a broken one is kept literally: "%69" gives 6 * 16
    // + 9 = 105, the letter i, while "%4" or "%zz" passes through unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  // Repair comes after decoding, since one character may span several escapes and is valid UTF-8
  // only once they are joined.
  return utf8_lossy(out);
}

auto ends_with(std::string_view s, std::string_view suffix) -> bool {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

auto content_type_for(std::string_view key, std::string_view body) -> std::string {
  // The last dot decides, and case matters: "/app.min.js" is js, "/A.PNG" matches nothing. A dot
  // in a folder name yields an extension with a slash in it, which matches nothing either.
  const auto dot = key.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
      {"html", "text/html"},        {"htm", "text/html"},  {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},   {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},  {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"}, {"woff2", "font/woff2"},
  };
  for (const auto& [e, type] : k_types) {
    if (e == ext) return std::string(type);
  }
  // No known extension: a page that starts like markup is served as HTML.
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '<') return "text/html";
  return "application/octet-stream";
}

auto fresh_nonce(platform::entropy& entropy) -> std::string {
  std::array<std::byte, 8> bytes{};
  entropy.fill(bytes);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  // A 64-bit value has at most 20 decimal digits, so 24 characters suffice and the conversion
  // cannot run out of room. Digits need no escaping in an HTML attribute or in the policy.
  std::array<char, 24> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end);
}

auto trim(std::string_view s) -> std::string_view {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct directive {
  std::string name;
  std::vector<std::string> sources;
};

auto parse_policy(std::string_view csp) -> std::vector<directive> {
  std::vector<directive> out;
  std::size_t pos = 0;
  // Once the last part is read, pos becomes size + 1 and the loop ends. Empty parts, as from a
  // trailing semicolon or an empty policy, are skipped.
  while (pos <= csp.size()) {
    auto end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    const auto part = trim(csp.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty()) continue;
    directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      const auto j = part.find(' ', i);
      const auto word = part.substr(i, j == std::string_view::npos ? part.size() - i : j - i);
      // Consecutive spaces produce empty words; dropping them keeps the name from being empty and
      // the output single-spaced.
      if (!word.empty()) {
        if (d.name.empty())
          d.name = std::string(word);
        else
          d.sources.emplace_back(word);
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    // A repeated directive keeps its first occurrence, as browsers do.
    bool seen = false;
    for (const auto& e : out) seen = seen || e.name == d.name;
    if (!seen) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

auto rewrite_page(std::string_view html, std::string_view csp, std::span<const csp_hash> hashes,
                  platform::entropy& entropy) -> rewritten_page {
  std::string page = utf8_lossy(html);
  auto policy = parse_policy(csp);

  struct target {
    std::string_view directive;
    std::string_view token;
    csp_hash_kind kind;
  };
  static constexpr target k_targets[] = {
      {"script-src", k_script_nonce_token, csp_hash_kind::script},
      {"style-src", k_style_nonce_token, csp_hash_kind::style},
  };

  // Script placeholders are filled before style ones, over the whole page, so the order in which
  // nonces are drawn follows the kind and not the position in the text.
  for (const auto& t : k_targets) {
    std::vector<std::string> nonces;
    std::string next;
    next.reserve(page.size());
    std::size_t pos = 0;
    // The search resumes in the old text behind each hit, and the result is built separately, so
    // inserted nonces are not scanned again.
    for (auto hit = page.find(t.token); hit != std::string::npos; hit = page.find(t.token, pos)) {
      next.append(page, pos, hit - pos);
      nonces.push_back(fresh_nonce(entropy));
      next += nonces.back();
      pos = hit + t.token.size();
    }
    if (!nonces.empty()) {
      next.append(page, pos);
      page = std::move(next);
    }

    bool has_hash = false;
    for (const auto& h : hashes) has_hash = has_hash || h.kind == t.kind;
    // With nothing to add, the directive stays as configured. This matters for 'unsafe-inline',
    // which browsers ignore once a directive lists a nonce or a hash.
    if (nonces.empty() && !has_hash) continue;

    directive* d = nullptr;
    for (auto& e : policy) {
      if (e.name == t.directive) d = &e;
    }
    // The pointer is taken after push_back, which may move the vector's elements.
    if (d == nullptr) {
      policy.push_back({std::string(t.directive), {}});
      d = &policy.back();
    }
    bool has_self = false;
    for (const auto& s : d->sources) has_self = has_self || s == "'self'";
    // Once script-src or style-src exists, browsers no longer consult default-src for that kind,
    // so without 'self' the application's own files that carry no nonce would be blocked.
    if (!has_self) d->sources.emplace_back("'self'");
    for (const auto& n : nonces) d->sources.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes) {
      if (h.kind == t.kind) d->sources.emplace_back(h.value);
    }
  }

  std::string text;
  for (const auto& d : policy) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) {
      text += ' ';
      text += s;
    }
  }
  return {std::move(page), std::move(text)};
}

auto is_local_requester(std::string_view origin_or_referer) -> bool {
  const std::string prefix = std::string(k_asset_scheme) + "://" + std::string(k_asset_host);
  if (!origin_or_referer.starts_with(prefix)) return false;
  const auto rest = origin_or_referer.substr(prefix.size());
  // The character after the host decides: the end or a slash is accepted, while ":8080" or
  // ".example" shows that the host name or port goes on and differs.
  return rest.empty() || rest.front() == '/';
}

auto serve_asset(const asset_store& store, std::string_view csp, std::string_view request_path,
                 platform::entropy& entropy) -> std::expected<asset_response, std::string> {
  std::string_view raw = request_path;
  // One trailing slash goes before decoding, so "/about/" and "/about" look up the same keys,
  // while an encoded slash at the end is kept as part of the name.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // Order is precedence. For "/about" the keys are "/about", "/about.html", "/about/index.html"
  // and "/index.html", so a page file beats a folder of the same name and an unknown path gets the
  // start page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = store.get(candidate);
    if (!bytes) continue;
    asset_response response;
    response.content_type = content_type_for(candidate, *bytes);
    // The matched candidate is tested, not the request, so "/about" answered by "/about.html" gets
    // a policy with that page's hashes. Other assets skip rewrite_page, whose UTF-8 repair would
    // alter binary data.
    if (ends_with(candidate, ".html") && !csp.empty()) {
      const auto hashes = store.csp_hashes(candidate);
      auto rewritten = rewrite_page(*bytes, csp, hashes, entropy);
      response.body = std::move(rewritten.html);
      response.content_security_policy = std::move(rewritten.csp);
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace dorvan::shell
