/*
 * Tests how built-in assets are looked up, typed and sent with their policy, using a real
 * asset_store over tables assembled in memory. fixture_assets compresses the sample files and must
 * outlive the store that views them. Tests that go through serve_asset use system entropy and read
 * the nonces back out of the page; those that call rewrite_page directly use counting_entropy, so
 * exact nonces can be predicted. Policies are mostly compared after parse_header has split them,
 * which also checks their separators.
 */
#include "shell/asset_protocol.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/entropy.h"

namespace dorvan::shell {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Both script-src and style-src already exist here, so tests using this policy cover extending a
// directive; creating one is tested with a shorter policy.
constexpr std::string_view k_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'";
constexpr std::string_view k_script_hash = "'sha256-scriptHashOfTheModuleAAAAAAAAAAAAAAAAA='";
constexpr std::string_view k_style_hash = "'sha256-styleHashOfTheFooPageAAAAAAAAAAAAAAAAAA='";

const std::string k_index_page =
    "<!doctype html><html><head><style nonce=\"__DORVAN_STYLE_NONCE__\">p{color:red}</style>"
    "<script type=\"module\" src=\"/app.js\"></script></head><body><p>index page</p></body></html>";
// The script module carries a placeholder token and bytes that are not UTF-8:
// both must reach the page untouched.
const std::string k_script = "export const token = \"__DORVAN_SCRIPT_NONCE__\";\n// \xff\xfe raw bytes\n";

auto brotli(std::string_view data) -> std::vector<unsigned char> {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
  // the vector is cut to it afterwards.
  std::size_t size = out.size();
  const auto ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  EXPECT_EQ(ok, BROTLI_TRUE);
  out.resize(size);
  return out;
}

// Asset tables built in the test, in the shape the build generates them.
class fixture_assets {
 public:
  void add(std::string key, std::string_view content) {
    // The uncompressed size is recorded next to the compressed bytes, since the store compares it
    // with what decompression yields.
    add_compressed(std::move(key), brotli(content), content.size());
  }
  // Takes bytes and size as given, so a test can store garbage or a size that disagrees with the
  // data.
  void add_compressed(std::string key, std::vector<unsigned char> bytes, std::size_t size) {
    m_keys.push_back(std::move(key));
    m_bytes.push_back(std::move(bytes));
    m_sizes.push_back(size);
  }
  void add_page_hash(std::string key, std::string_view hash, csp_hash_kind kind) {
    m_page_hash_keys.push_back(std::move(key));
    // Each call stores a list with a single hash, at the same index as its key in
    // m_page_hash_keys; store() pairs the two by that index.
    m_page_hash_storage.push_back({{hash, kind}});
  }
  // Add nothing after this: the store views these tables.
  auto store() -> asset_store {
    // The view tables are rebuilt from scratch, so a second call does not list the assets twice.
    // It does refill the vectors an earlier store looks at.
    m_assets.clear();
    for (std::size_t i = 0; i < m_bytes.size(); ++i) m_assets.push_back({m_keys[i], m_bytes[i], m_sizes[i]});
    m_per_page.clear();
    for (std::size_t i = 0; i < m_page_hash_keys.size(); ++i)
      m_per_page.push_back({m_page_hash_keys[i], m_page_hash_storage[i]});
    return asset_store(asset_tables{m_assets, m_global, m_per_page});
  }

 private:
  // Deques do not move existing elements when more are appended, so a view of a short string,
  // whose characters lie inside the string object, stays valid.
  std::deque<std::string> m_keys;
  std::deque<std::vector<unsigned char>> m_bytes;
  std::vector<std::size_t> m_sizes;
  std::deque<std::vector<csp_hash>> m_page_hash_storage;
  std::deque<std::string> m_page_hash_keys;
  std::vector<embedded_asset> m_assets;
  std::vector<page_hashes> m_per_page;
  // Applies to every page, including those without hashes of their own, so the expected script-src
  // contains this hash throughout the fixture tests.
  std::vector<csp_hash> m_global{{k_script_hash, csp_hash_kind::script}};
};

// Yields 0x01 x8 on the first request, 0x02 x8 on the second, ...: nonce k is
// then k * 0x0101010101010101 whatever the byte order.
class counting_entropy final : public platform::entropy {
 public:
  void fill(std::span<std::byte> out) override {
    ++m_calls;
    // Recording the requested sizes lets a test check how many nonces were drawn and from how many
    // bytes each.
    m_sizes.push_back(out.size());
    for (auto& b : out) b = static_cast<std::byte>(m_calls);
  }
  auto sizes() const -> const std::vector<std::size_t>& { return m_sizes; }

 private:
  int m_calls = 0;
  std::vector<std::size_t> m_sizes;
};

auto nonce_number(std::uint64_t k) -> std::string {
  // Eight bytes of value k read as one integer: k = 1 gives 72340172838076673, and k = 2 gives
  // twice that. It holds for k up to 255, as long as k fits in one byte.
  return std::to_string(k * 0x0101010101010101ULL);
}

using policy_map = std::map<std::string, std::vector<std::string>>;

// Parses a policy header, insisting on the exact separators "; " and " ".
auto parse_header(std::string_view header) -> policy_map {
  policy_map out;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    auto end = header.find("; ", pos);
    if (end == std::string_view::npos) end = header.size();
    const auto part = header.substr(pos, end - pos);
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
      const auto j = part.find(' ', i);
      words.emplace_back(part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      // A doubled space, or a "; " at the very end, leaves an empty word and fails here.
      EXPECT_FALSE(words.back().empty()) << "stray separator in: " << header;
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    // Checked before the assignment, which would otherwise silently replace the first directive
    // with the second.
    EXPECT_FALSE(out.contains(words.front())) << "directive twice in: " << header;
    out[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    // Skips both separator characters; after the last part this lies beyond the end and stops the
    // loop.
    pos = end + 2;
  }
  return out;
}

auto page_nonces(const std::string& html) -> std::vector<std::string> {
  // Matches digits only, so a placeholder left unfilled is not counted as a nonce.
  static const std::regex k_nonce("nonce=\"([0-9]+)\"");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), k_nonce), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

class asset_protocol : public testing::Test {
 protected:
  void SetUp() override {
    m_assets.add("/index.html", k_index_page);
    m_assets.add("/about.html", "<p>about page</p>");
    m_assets.add("/foo/index.html", "<p>foo page</p>");
    m_assets.add("/about/index.html", "<p>about folder</p>");  // loses to /about.html
    m_assets.add("/app.js", k_script);
    m_assets.add("/style.css", "p { color: red }");
    m_assets.add("/data.json", "{\"a\":1}");
    m_assets.add("/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The explicit length of 10 keeps the two trailing zero bytes; built from a plain C string,
    // the content would end before them.
    m_assets.add("/icon.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    m_assets.add("/blob.bin", std::string("\0\x01\x02", 3));
    // Not a valid compressed stream, so the store reports the key as missing and requests for it
    // fall through to the start page.
    m_assets.add_compressed("/broken.html", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11}, 20);
    m_assets.add_page_hash("/foo/index.html", k_style_hash, csp_hash_kind::style);
    // Comes last because the store views the tables, which must be complete by then.
    m_store.emplace(m_assets.store());
  }

  auto serve(std::string_view path, std::string_view csp = k_policy) {
    // Real randomness means a test cannot know the nonce in advance and has to read it from the
    // served body.
    return serve_asset(*m_store, csp, path, platform::system_entropy());
  }

  // Declared before the store so that it is destroyed after it; the store views data held here.
  fixture_assets m_assets;
  std::optional<asset_store> m_store;
};

TEST_F(asset_protocol, resolves_request_paths_with_the_fallbacks) {
  struct row {
    std::string_view request;
    std::string_view marker;  // text only the expected asset holds
    std::string_view content_type;
  };
  const row rows[] = {
      {"", "index page", "text/html"},
      {"/", "index page", "text/html"},
      {"/index.html", "index page", "text/html"},
      {"/index.html/", "index page", "text/html"},
      {"/index", "index page", "text/html"},  // + ".html"
      {"/about", "about page", "text/html"},  // + ".html"
      {"/about/", "about page", "text/html"},
      {"/about/index.html", "about folder", "text/html"},
      {"/foo", "foo page", "text/html"},  // + "/index.html"
      {"/foo/", "foo page", "text/html"},
      {"/foo/index.html", "foo page", "text/html"},
      {"/%69ndex.html", "index page", "text/html"},  // percent-decoded
      {"/f%6F%6f", "foo page", "text/html"},
      {"/missing/page", "index page", "text/html"},  // last resort
      {"/%FF", "index page", "text/html"},           // invalid UTF-8 is replaced, not refused
      {"/broken.html", "index page", "text/html"},   // does not decompress: missing
      {"/broken", "index page", "text/html"},
      {"/app.js", "export const token", "text/javascript"},
      {"/style.css", "color: red", "text/css"},
      {"/data.json", "\"a\"", "application/json"},
      {"/logo.svg", "<svg", "image/svg+xml"},
      {"/icon.png", "PNG", "image/png"},
      {"/blob.bin", "\x01\x02", "application/octet-stream"},
  };
  for (const auto& r : rows) {
    // Names the request in each failure, since all rows share the same assertions.
    SCOPED_TRACE(testing::Message() << "request \"" << r.request << "\"");
    const auto served = serve(r.request);
    // Stops at the first refused request, because the lines below read the response.
    ASSERT_TRUE(served.has_value()) << served.error();
    // The content type alone could not tell one HTML page from another, so a fragment unique to
    // the expected asset shows which candidate answered.
    EXPECT_THAT(served->body, HasSubstr(std::string(r.marker)));
    EXPECT_EQ(served->content_type, r.content_type);
    // Only HTML answers carry the policy.
    EXPECT_EQ(served->content_security_policy.has_value(), r.content_type == "text/html");
  }
}

// The existing script does not help, as no fallback leads to it. The message carries the decoded
// path without its outer slashes: "/%61%2Fb" reads "a/b", and an empty request reads "index.html"
// because that name is filled in before the lookup.
TEST(asset_protocol_missing, fails_with_the_path_once_every_fallback_misses) {
  fixture_assets assets;
  assets.add("/app.js", k_script);
  // The only page does not decompress, so even the last fallback misses.
  assets.add_compressed("/index.html", {0x1b, 0x00}, 40);
  const auto store = assets.store();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "asset not found: index.html"},      {"/", "asset not found: index.html"},
      {"/missing", "asset not found: missing"}, {"/a/b/", "asset not found: a/b"},
      {"/%61%2Fb", "asset not found: a/b"},
  };
  for (const auto& [request, message] : rows) {
    const auto served = serve_asset(store, k_policy, request, platform::system_entropy());
    ASSERT_FALSE(served.has_value()) << request;
    EXPECT_EQ(served.error(), message);
  }
}

TEST(asset_store, counts_bytes_that_do_not_decompress_to_the_recorded_size_as_missing) {
  const std::string text = "<p>some page text that compresses</p>";
  auto good = brotli(text);
  // Half of a valid stream starts correctly but ends early, a different failure from bytes that
  // are wrong from the start.
  auto truncated = std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  fixture_assets assets;
  assets.add("/good.html", text);
  assets.add_compressed("/garbage.html", {0xff, 0xff, 0xff, 0xff}, text.size());
  assets.add_compressed("/truncated.html", truncated, text.size());
  // The stream itself is intact here and in the next entry; only the recorded size is off, by one
  // in each direction, so a check for "at least" or "at most" would not be enough.
  assets.add_compressed("/too-short.html", good, text.size() + 1);  // recorded size disagrees
  assets.add_compressed("/too-long.html", good, text.size() - 1);
  const auto store = assets.store();

  EXPECT_EQ(store.get("/good.html"), text);
  EXPECT_EQ(store.get("/good.html"), text);  // every lookup decompresses anew
  for (auto key : {"/garbage.html", "/truncated.html", "/too-short.html", "/too-long.html", "/absent.html"}) {
    EXPECT_EQ(store.get(key), std::nullopt) << key;
  }
}

TEST_F(asset_protocol, two_requests_get_different_nonces_and_the_header_matches_the_page) {
  std::vector<std::string> nonces;
  // Two identical requests: anything that differs between the answers must come from the nonce.
  for (int i = 0; i < 2; ++i) {
    const auto served = serve("/index.html");
    ASSERT_TRUE(served.has_value()) << served.error();
    ASSERT_TRUE(served->content_security_policy.has_value());
    const auto found = page_nonces(served->body);
    // Stops the test unless there is exactly one nonce, since found[0] is read below.
    ASSERT_THAT(found, testing::SizeIs(1));
    nonces.push_back(found[0]);

    const auto policy = parse_header(*served->content_security_policy);
    // The configured policy has four directives and the two that are extended already exist, so
    // the count must not grow.
    EXPECT_EQ(policy.size(), 4u);
    EXPECT_THAT(policy.at("default-src"), ElementsAre("'self'"));
    EXPECT_THAT(policy.at("connect-src"), ElementsAre("ipc:", "http://ipc.localhost"));
    // 'self' was configured already and must not appear twice; the global hash is appended behind
    // it.
    EXPECT_THAT(policy.at("script-src"), ElementsAre("'self'", std::string(k_script_hash)));
    // The style element's nonce; no hash in style-src.
    EXPECT_THAT(policy.at("style-src"), ElementsAre("'self'", "'unsafe-inline'", "'nonce-" + found[0] + "'"));

    // Apart from the nonce, the page is served as stored.
    std::string restored = served->body;
    // Puts the token back where the nonce stands, which makes the page comparable with the stored
    // text and shows that nothing else changed.
    restored.replace(restored.find(found[0]), found[0].size(), k_style_nonce_token);
    EXPECT_EQ(restored, k_index_page);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// Checks the order in the store first, then the effect on the policy. The hash kind selects the
// directive, so the script hash must not show up in style-src, nor the style hash in script-src.
TEST_F(asset_protocol, page_hashes_follow_the_global_hashes_in_their_own_directive) {
  const auto hashes = m_store->csp_hashes("/foo/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].value, k_script_hash);
  EXPECT_EQ(hashes[1].value, k_style_hash);
  // A page without an entry still gets the one global hash.
  EXPECT_EQ(m_store->csp_hashes("/no-entry.html").size(), 1u);

  const auto served = serve("/foo/");
  ASSERT_TRUE(served.has_value());
  const auto policy = parse_header(*served->content_security_policy);
  EXPECT_THAT(policy.at("script-src"), ElementsAre("'self'", std::string(k_script_hash)));
  // The page has no placeholder, so the style hash alone is enough to extend the directive and no
  // nonce appears.
  EXPECT_THAT(policy.at("style-src"), ElementsAre("'self'", "'unsafe-inline'", std::string(k_style_hash)));
}

TEST(rewrite_page, every_placeholder_gets_its_own_nonce_and_missing_directives_are_created) {
  const std::string s(k_script_nonce_token), t(k_style_nonce_token);
  // The two kinds alternate in the text, so filling by position would give the nonces 1, 2, 3, 4
  // in reading order; filling by kind gives 1, 3, 2, 4.
  const std::string html = "<script nonce=\"" + s + "\">a()</script><style nonce=\"" + t + "\"></style>" +
                           "<script nonce=\"" + s + "\">b()</script><style nonce=\"" + t + "\"></style>";
  const csp_hash hashes[] = {{k_script_hash, csp_hash_kind::script}};
  counting_entropy entropy;

  const auto out = rewrite_page(html, "default-src 'self'", hashes, entropy);

  // Script placeholders are filled first, then style placeholders, each from
  // eight fresh bytes.
  EXPECT_THAT(entropy.sizes(), ElementsAre(8u, 8u, 8u, 8u));
  EXPECT_EQ(out.html, "<script nonce=\"" + nonce_number(1) + "\">a()</script><style nonce=\"" + nonce_number(3) +
                          "\"></style><script nonce=\"" + nonce_number(2) + "\">b()</script><style nonce=\"" +
                          nonce_number(4) + "\"></style>");
  const auto policy = parse_header(out.csp);
  // Only default-src was configured; script-src and style-src are added, and both start with
  // 'self'.
  EXPECT_EQ(policy.size(), 3u);
  EXPECT_THAT(policy.at("default-src"), ElementsAre("'self'"));
  // Nonces stand in page order, with the hashes after them. The only hash is for scripts, so
  // style-src ends with its nonces.
  EXPECT_THAT(policy.at("script-src"), ElementsAre("'self'", "'nonce-" + nonce_number(1) + "'",
                                                   "'nonce-" + nonce_number(2) + "'", std::string(k_script_hash)));
  EXPECT_THAT(policy.at("style-src"),
              ElementsAre("'self'", "'nonce-" + nonce_number(3) + "'", "'nonce-" + nonce_number(4) + "'"));
}

// With neither placeholder nor hash, style-src does not even receive 'self', no script-src is
// created and no entropy is used. The page text is still repaired as UTF-8.
TEST(rewrite_page, a_directive_with_nothing_to_add_is_left_alone) {
  counting_entropy entropy;
  const auto out = rewrite_page("<p>\xff</p>", "default-src 'self'; style-src 'unsafe-inline'", {}, entropy);
  EXPECT_EQ(out.html, "<p>\xEF\xBF\xBD</p>");  // read as UTF-8, invalid bytes replaced
  EXPECT_EQ(out.csp, "default-src 'self'; style-src 'unsafe-inline'");
  EXPECT_TRUE(entropy.sizes().empty());
}

TEST_F(asset_protocol, serves_the_script_module_byte_for_byte_without_a_policy) {
  const auto served = serve("/app.js");
  ASSERT_TRUE(served.has_value());
  // Equality also rules out UTF-8 repair, which would replace the \xff and \xfe bytes in the
  // script's comment.
  EXPECT_EQ(served->body, k_script);
  EXPECT_EQ(served->content_type, "text/javascript");
  EXPECT_FALSE(served->content_security_policy.has_value());
}

// An empty policy switches rewriting off altogether, so the placeholder token stays in the page as
// stored.
TEST_F(asset_protocol, without_a_configured_policy_pages_are_served_unchanged) {
  const auto served = serve("/index.html", "");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, k_index_page);
  EXPECT_FALSE(served->content_security_policy.has_value());
}

// Requests for built-in assets that name another page as their origin or
// referrer are refused; lookalikes of the local origin count as others.
TEST(is_local_requester, only_the_local_origin_itself) {
  const struct {
    std::string_view value;
    bool local;
  } rows[] = {
      {"vantoro-app://localhost", true},
      {"vantoro-app://localhost/index.html", true},
      {"vantoro-app://localhost:8080", false},
      {"vantoro-app://localhost:8080/index.html", false},
      {"https://vantoro.app", false},
      {"https://other.test/embeds-loader", false},
      {"null", false},
      {"vantoro-app://localhost.evil.test", false},
      {"vantoro-app://localhostile/", false},
      {"https://localhost/vantoro-app://localhost", false},
      {"", false},
  };
  // The lookalike hosts do begin with the full local prefix and fail only on the character after
  // it, "." or "i". The https row that contains the prefix further along fails because the match
  // must be at the start.
  for (const auto& r : rows) EXPECT_EQ(is_local_requester(r.value), r.local) << r.value;
}

}  // namespace
}  // namespace dorvan::shell
