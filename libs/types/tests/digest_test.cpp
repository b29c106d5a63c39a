/*
 * Tests the digest helpers: SHA-256 and SHA-512 against known outputs, the incremental
 * sha256_hasher, and hex encoding and decoding with its error codes and error offset.
 */
#include "cvn/types/digest.hpp"

#include <gtest/gtest.h>

namespace cvn {
namespace {

// Expected values from `printf ... | sha256sum` and `sha512sum`.
TEST(Digest, MatchesKnownValues) {
  EXPECT_EQ(sha256_hex(std::string_view{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view{"abc"}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string_view abc = "abc";
  auto d512 = sha512({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  // Only the first 16 hex characters of the SHA-512 digest are compared.
  EXPECT_EQ(to_hex(d512).substr(0, 16), "ddaf35a193617aba");
}

TEST(Digest, IncrementalEqualsOneShotAndRestarts) {
  sha256_hasher h;
  h.update(std::string_view{"a"});
  h.update(std::string_view{"bc"});
  EXPECT_EQ(h.finish(), sha256(std::string_view{"abc"}));
  // After finish() the hasher starts afresh, so hashing "abc" again matches the one-shot digest
  // rather than that of "abcabc".
  h.update(std::string_view{"abc"});
  EXPECT_EQ(h.finish(), sha256(std::string_view{"abc"}));
}

TEST(Hex, RoundTripsAndRefusesNonDigits) {
  auto b = from_hex("00fFa5");
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(*b), "00ffa5");
  // at receives the offset of the offending digit. In "0g", 'g' is at index 1.
  std::size_t at = 0;
  auto odd = from_hex("abc", &at);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), hex_errc::odd_length);
  auto bad = from_hex("0g", &at);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), hex_errc::invalid_digit);
  EXPECT_EQ(at, 1u);
}

}  // namespace
}  // namespace cvn
