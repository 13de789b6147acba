// Asset requests: the first line of the input is the request path, the rest
// the content-security policy to complete. Served over two fixture stores
// (one whose index page does not decompress, so lookups can fail), the answer
// must be a fixture asset: untouched bytes for everything but HTML pages with
// a policy, which come back as valid UTF-8 without placeholders, and whose
// nonces and hashes the first directive of their kind in the completed policy
// allows. A refusal is "asset not found: <path>" in valid UTF-8.
//
// The whole input also goes through rewrite_page as a page, and through
// utf8_lossy, whose output must be valid UTF-8 (judged by is_valid_utf8 and by
// simdjson) and equal to the input when that is valid already.
#include <brotli/encode.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/entropy_fake.h"
#include "shell/asset_protocol.h"
#include "shell/asset_store.h"
#include "shell/utf8.h"

namespace {

using namespace dorvan::shell;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "asset_request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view k_script_hash = "'sha256-globalScriptHashAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view k_style_hash = "'sha256-pageStyleHashAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

auto brotli(std::string_view data) -> std::vector<unsigned char> {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()) != BROTLI_TRUE) {
    fail("cannot compress the fixture");
  }
  out.resize(size);
  return out;
}

struct fixture_asset {
  std::string key;
  std::string content;
  enum class state { good, corrupt, wrong_size } state = state::good;
};

const std::vector<fixture_asset> k_assets = {
    {"/index.html",
     "<!doctype html><html><head><style nonce=\"__DORVAN_STYLE_NONCE__\">p{color:red}</style>"
     "<script nonce=\"__DORVAN_SCRIPT_NONCE__\">window.x = 1;</script>"
     "<script type=\"module\" nonce=\"__DORVAN_SCRIPT_NONCE__\" src=\"/app.js\"></script></head>"
     "<body><p>index \xff\xfe page</p></body></html>"},
    {"/page.html", "<html><head><style nonce=\"__DORVAN_STYLE_NONCE__\"></style></head><body>page</body></html>"},
    {"/docs/index.html", "<html><body>docs, no placeholders</body></html>"},
    {"/app.js", "export const token = \"__DORVAN_SCRIPT_NONCE__\";\n// \xff\xfe raw bytes\n"},
    {"/data.json", "{\"bricks\":[1,2,3]}"},
    {"/readme", "  <p>markup without an extension</p>"},
    {"/image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"/100%.txt", "percent"},
    {"/\xc3\xa9t\xc3\xa9.txt", "summer"},
    {"/broken.html", "<html>never served</html>", fixture_asset::state::corrupt},
    {"/short.js", "never served either", fixture_asset::state::wrong_size},
};

// Asset tables in the shape the build generates, kept alive for the run.
class fixture_store {
 public:
  explicit fixture_store(bool with_index) {
    for (const auto& asset : k_assets) {
      if (asset.key == "/index.html" && !with_index) {
        m_bytes.push_back({0x1b, 0x00, 0x00});  // not Brotli: the index page counts as missing
        m_assets.push_back({asset.key, m_bytes.back(), asset.content.size()});
        continue;
      }
      m_bytes.push_back(brotli(asset.content));
      auto& bytes = m_bytes.back();
      std::size_t size = asset.content.size();
      if (asset.state == fixture_asset::state::corrupt) bytes.resize(bytes.size() / 2);
      if (asset.state == fixture_asset::state::wrong_size) size += 5;
      m_assets.push_back({asset.key, bytes, size});
    }
    m_page_hashes.push_back({"/page.html", m_style_hashes});
  }
  auto store() const -> asset_store { return asset_store(asset_tables{m_assets, m_global, m_page_hashes}); }

 private:
  std::deque<std::vector<unsigned char>> m_bytes;
  std::vector<embedded_asset> m_assets;
  std::vector<csp_hash> m_global{{k_script_hash, csp_hash_kind::script}};
  std::vector<csp_hash> m_style_hashes{{k_style_hash, csp_hash_kind::style}};
  std::vector<page_hashes> m_page_hashes;
};

// The source list that governs `name` in a completed policy: directives are
// separated by ';' and trimmed, words by spaces, and the first occurrence of a
// directive counts, as in browsers. (Browsers also split at tabs and line
// breaks and ignore the case of names; the host reads its configured policy
// with spaces only, so policies that rely on those are not compared.)
auto enforced_sources(std::string_view policy, std::string_view name) -> std::optional<std::vector<std::string>> {
  constexpr std::string_view k_trimmed = " \t\r\n";
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    auto end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    auto part = policy.substr(pos, end - pos);
    pos = end + 1;
    const auto first = part.find_first_not_of(k_trimmed);
    if (first == std::string_view::npos) continue;
    part = part.substr(first, part.find_last_not_of(k_trimmed) - first + 1);
    std::vector<std::string> words;
    for (std::size_t i = 0; i <= part.size();) {
      const auto space = std::min(part.find(' ', i), part.size());
      if (space > i) words.emplace_back(part.substr(i, space - i));
      i = space + 1;
    }
    if (words.front() == name) {
      words.erase(words.begin());
      return words;
    }
  }
  return std::nullopt;
}

void expect_source(std::string_view policy, std::string_view directive, std::string_view source) {
  const auto sources = enforced_sources(policy, directive);
  if (!sources || std::find(sources->begin(), sources->end(), source) == sources->end()) {
    fail("completed policy does not allow a source of the page",
         std::string(directive) + " " + std::string(source) + " in " + std::string(policy));
  }
}

auto has_placeholder(std::string_view text) -> bool {
  return text.find(k_script_nonce_token) != std::string_view::npos ||
         text.find(k_style_nonce_token) != std::string_view::npos;
}

void check_utf8(std::string_view text, const char* what) {
  if (!is_valid_utf8(text) || !simdjson::validate_utf8(text.data(), text.size())) fail(what, text);
}

// A served HTML page with its completed policy: every nonce in the page and
// every hash of the page is allowed by the directive that governs it.
void check_page(std::string_view key, std::string_view body, std::string_view policy) {
  check_utf8(body, "page is not valid UTF-8");
  if (has_placeholder(body)) fail("placeholder left in the page", body);
  expect_source(policy, "script-src", "'self'");
  expect_source(policy, "script-src", k_script_hash);
  if (key == "/page.html") expect_source(policy, "style-src", k_style_hash);
  constexpr std::string_view k_attribute = "nonce=\"";
  for (auto at = body.find(k_attribute); at != std::string_view::npos; at = body.find(k_attribute, at + 1)) {
    const auto value_start = at + k_attribute.size();
    const auto value = body.substr(value_start, body.find('"', value_start) - value_start);
    const auto tag = body.substr(body.rfind('<', at));
    const auto directive = tag.starts_with("<script") ? "script-src" : "style-src";
    expect_source(policy, directive, "'nonce-" + std::string(value) + "'");
  }
}

// Without the digits of its nonces, a rewritten page is the asset's text made
// valid UTF-8, less the placeholders.
auto without_nonces(std::string_view page) -> std::string {
  constexpr std::string_view k_attribute = "nonce=\"";
  std::string out;
  std::size_t pos = 0;
  for (auto at = page.find(k_attribute); at != std::string_view::npos; at = page.find(k_attribute, pos)) {
    out.append(page.substr(pos, at + k_attribute.size() - pos));
    pos = at + k_attribute.size();
    while (pos < page.size() && page[pos] >= '0' && page[pos] <= '9') ++pos;
  }
  out.append(page.substr(pos));
  return out;
}

auto without_placeholders(std::string_view page) -> std::string {
  std::string out = utf8_lossy(page);
  for (const auto token : {k_script_nonce_token, k_style_nonce_token}) {
    for (auto at = out.find(token); at != std::string::npos; at = out.find(token, at)) out.erase(at, token.size());
  }
  return out;
}

void check_served(const asset_store& store, std::string_view policy, std::string_view path) {
  dorvan::platform::fake_entropy entropy;
  const auto served = serve_asset(store, policy, path, entropy);
  if (!served) {
    if (!served.error().starts_with("asset not found: ")) fail("unexpected failure", served.error());
    check_utf8(served.error(), "failure message is not valid UTF-8");
    return;
  }
  if (served->content_type.empty()) fail("no content type");
  for (const auto& asset : k_assets) {
    if (asset.state != fixture_asset::state::good) continue;
    const bool rewritten = asset.key.ends_with(".html") && !policy.empty();
    if (rewritten != served->content_security_policy.has_value()) continue;
    if (!rewritten && served->body == asset.content) return;
    if (rewritten && without_nonces(served->body) == without_placeholders(asset.content)) {
      check_page(asset.key, served->body, *served->content_security_policy);
      return;
    }
  }
  fail("answer is no fixture asset", served->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fixture_store with_index(true);
  static const fixture_store without_index(false);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto newline = text.find('\n');
  const auto path = text.substr(0, newline);
  const auto policy = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
  check_served(with_index.store(), policy, path);
  check_served(without_index.store(), policy, path);

  // The input as a page under the usual policy.
  {
    dorvan::platform::fake_entropy entropy;
    const csp_hash hashes[] = {{k_script_hash, csp_hash_kind::script}};
    const auto page = rewrite_page(text, k_policy, hashes, entropy);
    check_utf8(page.html, "rewritten page is not valid UTF-8");
    if (has_placeholder(page.html)) fail("placeholder left in the rewritten page", page.html);
    auto count = [](std::string_view haystack, std::string_view needle) {
      std::size_t n = 0;
      for (auto at = haystack.find(needle); at != std::string_view::npos;
           at = haystack.find(needle, at + needle.size()))
        ++n;
      return n;
    };
    // Script placeholders are filled first, so a style placeholder that
    // overlaps one is gone by then.
    std::string filled(text);
    for (auto at = filled.find(k_script_nonce_token); at != std::string::npos;
         at = filled.find(k_script_nonce_token, at)) {
      filled.replace(at, k_script_nonce_token.size(), "0");
    }
    const auto placeholders = count(text, k_script_nonce_token) + count(filled, k_style_nonce_token);
    if (count(page.csp, "'nonce-") != placeholders) fail("nonce count differs from placeholders", page.csp);
  }

  const auto lossy = utf8_lossy(text);
  check_utf8(lossy, "utf8_lossy output is not valid UTF-8");
  const bool valid = is_valid_utf8(text);
  if (valid != simdjson::validate_utf8(text.data(), text.size())) fail("is_valid_utf8 disagrees with simdjson", text);
  if (valid && lossy != text) fail("utf8_lossy changed valid UTF-8", text);
  if (!valid && lossy == text) fail("utf8_lossy kept invalid UTF-8", text);
  return 0;
}
