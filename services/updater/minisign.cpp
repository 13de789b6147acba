/*
 * Decodes and checks minisign signatures on release data with libsodium, passing failures back as
 * strings in std::expected. read_release_signature removes an outer base64 layer from the key and
 * signature texts, then hands them to the two parsers. verify checks the data first and the
 * trusted comment second, and verify_release returns that comment only when both hold.
 * signed_version can then take a version out of it. prehash builds, piece by piece, the 64-byte
 * BLAKE2b digest that verify accepts in place of hashing the data itself.
 */
#include "services/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "shell/utf8.h"

namespace dorvan::services::updater {
namespace {

constexpr std::string_view k_invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// Gives 0 to 63 for the standard alphabet and -1 for anything else. '=' also gives -1, so the
// decoder must handle padding before calling this.
auto base64_value(char c) -> int {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The returned views point into text, which must outlive them. A final newline adds no empty line,
// so "a\n" gives one line, but "a\n\n" gives two. The parsers depend on these exact counts.
auto split_lines(std::string_view text) -> std::vector<std::string_view> {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Base64 of exactly `N` bytes.
template <std::size_t N>
auto decode_exact(std::string_view text) -> std::expected<std::array<std::uint8_t, N>, std::string> {
  // The detailed decoder error is dropped here, so bad base64 and a wrong length give the same
  // message.
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != N) return std::unexpected(std::string(k_invalid_encoding));
  std::array<std::uint8_t, N> out{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), N, out.begin());
  return out;
}

auto init_sodium() -> bool {
  // A function-local static runs sodium_init once, even with several threads. It returns 1 when
  // the library was already initialised, hence the test for >= 0 rather than == 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// Strict decoder: padding is required, and whitespace or line breaks are rejected as symbols.
// Empty input gives an empty string.
auto base64_decode(std::string_view text) -> std::expected<std::string, std::string> {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding may only fill the third and fourth places of the last group. Elsewhere '=' falls
      // through and is reported as an invalid symbol.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // Nothing but '=' may follow a '=', so "QQ=A" fails at offset 3.
      if (pad > 0 || (v[k] = base64_value(c)) < 0)
        return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                               std::to_string(i + static_cast<std::size_t>(k)) + ".");
    }
    // Joins four 6-bit values into 24 bits. "QQ==" gives 16 and 16, so n is 0x410000 and the
    // output is "A". "QR==" gives 0x411000, whose low 16 bits are not zero, so it fails at symbol
    // 82, offset 1.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that the padding leaves unused must be zero (canonical form).
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return std::unexpected(std::string("Invalid last symbol ") +
                             std::to_string(static_cast<unsigned char>(text[i + 3 - static_cast<std::size_t>(pad)])) +
                             ", offset " + std::to_string(i + 3 - static_cast<std::size_t>(pad)) + ".");
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Accepts either the bare key line or the comment line followed by the key line.
auto parse_public_key(std::string_view text) -> std::expected<minisign_public_key, std::string> {
  auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) {
    key_line = lines[1];
  } else {
    return std::unexpected(std::string(k_invalid_encoding));
  }
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key.
  auto raw = decode_exact<42>(key_line);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string(k_invalid_encoding));
  minisign_public_key key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

auto parse_signature(std::string_view text) -> std::expected<minisign_signature, std::string> {
  auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(k_trusted_prefix))
    return std::unexpected(std::string(k_invalid_encoding));
  // The 74 bytes are a 2-byte tag, the 8-byte key id and a 64-byte signature. Tag "Ed" means the
  // data itself was signed, "ED" its BLAKE2b digest.
  auto raw = decode_exact<74>(lines[1]);
  if (!raw || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return std::unexpected(std::string(k_invalid_encoding));
  auto global = decode_exact<64>(lines[3]);
  if (!global) return std::unexpected(global.error());
  minisign_signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Only the prefix is cut off. The remaining bytes must stay unchanged, because verify feeds them
  // into the global signature check.
  sig.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
  sig.global_signature = *global;
  return sig;
}

// prehash casts its m_state storage to this libsodium type, so the build stops if the type
// outgrows 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

prehash::prehash() {
  init_sodium();
  // No key and a 64-byte output, matching the one-shot hash in verify. The length must also equal
  // the one finish asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0, 64);
}

void prehash::update(std::span<const std::uint8_t> data) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()), data.data(), data.size());
}

// Finalising ends the hash, so call this once, after the last update. Another digest needs a new
// prehash.
auto prehash::finish() -> std::array<std::uint8_t, 64> {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), out.data(), out.size());
  return out;
}

// digest counts only for prehashed signatures, and data is then not read. It must be the unkeyed
// 64-byte BLAKE2b hash of the whole release. For other signatures data must hold the full content,
// even when a digest is given.
auto verify(const minisign_public_key& key, const minisign_signature& sig, std::span<const std::uint8_t> data,
            const std::array<std::uint8_t, 64>* digest) -> std::expected<void, std::string> {
  if (!init_sodium()) return std::unexpected(std::string("The signature verification failed"));
  // Comparing ids first gives a wrong key its own message. A match proves nothing by itself; the
  // signature checks below decide.
  if (key.key_id != sig.key_id)
    return std::unexpected(std::string("The signature was created with a different key than the one provided"));
  const std::string failed = "The signature verification failed";
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hashed{};
    if (digest != nullptr)
      hashed = *digest;
    else
      crypto_generichash(hashed.data(), hashed.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hashed.data(), hashed.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected(failed);
  // The global signature covers the 64 signature bytes followed by the trusted comment. This ties
  // the comment to this signature, so an edited comment fails although the data check passed.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected(failed);
  return {};
}

auto read_release_signature(std::string_view pubkey_base64, std::string_view signature_base64)
    -> std::expected<release_signature, std::string> {
  auto decode_text = [](std::string_view b64, std::string_view what) -> std::expected<std::string, std::string> {
    auto bytes = base64_decode(b64);
    if (!bytes) return std::unexpected(bytes.error());
    if (!shell::is_valid_utf8(*bytes))
      return std::unexpected("failed to decode the " + std::string(what) +
                             ": it must be valid base64 text holding the contents of the " + std::string(what) +
                             " file made when the release was packaged");
    return bytes;
  };
  // The key is decoded and parsed before the signature is touched, so when both are bad the key's
  // error is returned.
  auto key_text = decode_text(pubkey_base64, "public key");
  if (!key_text) return std::unexpected(key_text.error());
  auto key = parse_public_key(*key_text);
  if (!key) return std::unexpected(key.error());
  auto sig_text = decode_text(signature_base64, "signature");
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return std::unexpected(sig.error());
  return release_signature{*key, *sig};
}

auto verify_release(std::string_view pubkey_base64, std::string_view signature_base64,
                    std::span<const std::uint8_t> data, const std::array<std::uint8_t, 64>* digest)
    -> std::expected<std::string, std::string> {
  auto read = read_release_signature(pubkey_base64, signature_base64);
  if (!read) return std::unexpected(read.error());
  if (auto ok = verify(read->key, read->signature, data, digest); !ok) return std::unexpected(ok.error());
  return read->signature.trusted_comment;
}

// Does no checking of its own, so pass a comment that verify_release returned. "dorvan-builder
// 1.4.2 x64" gives "1.4.2". Without a space after the version, or with two spaces before it, the
// result is nullopt.
auto signed_version(std::string_view trusted_comment) -> std::optional<std::string> {
  constexpr std::string_view k_product = "dorvan-builder ";
  if (!trusted_comment.starts_with(k_product)) return std::nullopt;
  auto rest = trusted_comment.substr(k_product.size());
  const auto end = rest.find(' ');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace dorvan::services::updater
