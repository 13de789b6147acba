#pragma once
// Verification of minisign signatures (Ed25519; the data pre-hashed with
// BLAKE2b-512, or signed as it is in the legacy form) on libsodium.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorvan::services::updater {

// Standard Base64 ("+" and "/"), canonical "=" padding, no stray bits, no
// whitespace. Fails with a description of the first fault.
auto base64_decode(std::string_view text) -> std::expected<std::string, std::string>;

struct minisign_public_key {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct minisign_signature {
  bool prehashed = true;  // "ED": BLAKE2b-512 of the data was signed; "Ed": the data itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (comment line, key line), or the key line
// alone. Fails with "Invalid encoding in minisign data".
auto parse_public_key(std::string_view text) -> std::expected<minisign_public_key, std::string>;
// The text of a signature file: untrusted comment, signature, trusted
// comment, global signature. Fails with "Invalid encoding in minisign data".
auto parse_signature(std::string_view text) -> std::expected<minisign_signature, std::string>;

// Checks the key id, the signature over the data and the global signature
// over signature and trusted comment. Fails with "The signature was created
// with a different key than the one provided" or "The signature verification
// failed". Thread-safe.
auto verify(const minisign_public_key& key, const minisign_signature& sig, std::span<const std::uint8_t> data,
            const std::array<std::uint8_t, 64>* digest = nullptr) -> std::expected<void, std::string>;

// BLAKE2b-512 of data fed in pieces, so that a download can hash what it
// receives as it arrives.
class prehash {
 public:
  prehash();
  void update(std::span<const std::uint8_t> data);
  auto finish() -> std::array<std::uint8_t, 64>;

 private:
  alignas(64) std::array<std::uint8_t, 384> m_state{};
};

// The key and signature of a release: `pubkey_base64` is Base64 of the
// public-key file and `signature_base64` Base64 of the signature file, as the
// configuration and the release manifest carry them.
struct release_signature {
  minisign_public_key key;
  minisign_signature signature;
};
auto read_release_signature(std::string_view pubkey_base64, std::string_view signature_base64)
    -> std::expected<release_signature, std::string>;

// The updater's whole check (read_release_signature, then verify); answers
// the signed trusted comment. `digest`, when given, is the BLAKE2b-512 of
// `data` computed beforehand; a prehashed signature is then checked against
// it without hashing again.
auto verify_release(std::string_view pubkey_base64, std::string_view signature_base64,
                    std::span<const std::uint8_t> data, const std::array<std::uint8_t, 64>* digest = nullptr)
    -> std::expected<std::string, std::string>;

// The release version that a trusted comment names, as the release tool
// writes it ("dorvan-builder <version> <file name>"); nothing for comments of
// another form.
auto signed_version(std::string_view trusted_comment) -> std::optional<std::string>;

}  // namespace dorvan::services::updater
