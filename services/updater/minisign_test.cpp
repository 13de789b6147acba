/*
 * Exercises the Base64 decoder and the whole release check with signatures made during the test. A
 * fixture creates two key pairs and a data file in a temporary folder, signs the file, and hands
 * the signature to verify_release with the same bytes held in memory. The failure cases then alter
 * the key, the data, the trusted comment or the encoding, and compare the message that comes back.
 */
#include "services/updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/updater/test_support.h"

namespace dorvan::services::updater {
namespace {

using namespace ::testing;
using updater::testing::base64_encode;
using updater::testing::key_pair;
using updater::testing::read_file;
using updater::testing::temp_dir;
using updater::testing::write_file;

auto bytes_of(const std::string& s) -> std::vector<std::uint8_t> {
  return {s.begin(), s.end()};
}

TEST(base64, strict_decoding) {
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  EXPECT_EQ(base64_decode("aGkh").value(), "hi!");
  EXPECT_EQ(base64_decode("").value(), "");
  // In "aGl=" the last letter stands for 37 (binary 100101), whose two low bits belong to no byte
  // and must be zero; "aGk=" ends in 36 (100100) and passes. "aG-_" uses the URL-safe alphabet.
  for (const char* bad : {"aGk", "aGl=", "aG==x===", "a=k=", "aGk\n", "aG-_", "====", "aGk==="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

class minisign_signatures : public ::testing::Test {
 protected:
  // Declared before the key pairs because both are built from its path, and members are
  // initialised in order of declaration.
  temp_dir dir;
  key_pair key{dir.path, "release"};
  key_pair other{dir.path, "other"};
  std::string data = std::string(100000, 'x') + "release archive";
  std::filesystem::path file = dir.path / "archive.tar.gz";
  void SetUp() override { write_file(file, data); }
};

TEST_F(minisign_signatures, prehashed_and_legacy_signatures_of_the_tool_verify) {
  for (const bool legacy : {false, true}) {
    const auto sig = key.sign(file, legacy);
    EXPECT_TRUE(verify_release(key.pub_base64, sig, bytes_of(data)).has_value()) << "legacy=" << legacy;
    EXPECT_EQ(parse_signature(base64_decode(sig).value())->prehashed, !legacy);
  }
}

TEST_F(minisign_signatures, forged_or_damaged_signatures_fail_with_their_message) {
  const auto sig = key.sign(file);
  const auto sig_text = base64_decode(sig).value();

  EXPECT_EQ(verify_release(key.pub_base64, other.sign(file), bytes_of(data)).error(),
            "The signature was created with a different key than the one provided");

  auto flipped = data;
  flipped[5000] ^= 1;
  EXPECT_EQ(verify_release(key.pub_base64, sig, bytes_of(flipped)).error(), "The signature verification failed");

  // The trusted comment is covered by the global signature.
  auto lines = sig_text;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. It counts in the 18 characters skipped, so the "x" lands at the start of the comment's
  // text.
  const auto at = lines.find("\ntrusted comment: ") + 18;
  lines.insert(at, "x");
  EXPECT_EQ(verify_release(key.pub_base64, base64_encode(lines), bytes_of(data)).error(),
            "The signature verification failed");

  // A signature made by another key but relabelled with this key's id.
  auto other_sig = base64_decode(other.sign(file)).value();
  // The signature line holds 2 bytes of algorithm, 8 of key id and 64 of signature: 74 bytes,
  // hence 100 Base64 characters. Copying bytes 2 to 9 changes the id alone, so the check gets past
  // the id comparison and must fail on the signature.
  auto raw = base64_decode(other_sig.substr(other_sig.find('\n') + 1, 100)).value();
  const auto own_raw = base64_decode(sig_text.substr(sig_text.find('\n') + 1, 100)).value();
  std::copy_n(own_raw.begin() + 2, 8, raw.begin() + 2);
  const auto first_end = other_sig.find('\n') + 1;
  other_sig.replace(first_end, 100, base64_encode(raw));
  EXPECT_EQ(verify_release(key.pub_base64, base64_encode(other_sig), bytes_of(data)).error(),
            "The signature verification failed");

  EXPECT_THAT(verify_release(key.pub_base64, "not base64!", bytes_of(data)).error(), StartsWith("Invalid"));
  EXPECT_THAT(verify_release(key.pub_base64, base64_encode("\xff\xfe"), bytes_of(data)).error(),
              HasSubstr("valid base64 text"));
  EXPECT_EQ(
      verify_release(key.pub_base64, base64_encode("untrusted comment: x\nnot a signature\n"), bytes_of(data)).error(),
      "Invalid encoding in minisign data");
  // "RWQ=" is well-formed Base64 but yields two bytes, too few for a key id and a key.
  EXPECT_EQ(verify_release(base64_encode("untrusted comment: k\nRWQ=\n"), sig, bytes_of(data)).error(),
            "Invalid encoding in minisign data");
}

}  // namespace
}  // namespace dorvan::services::updater
