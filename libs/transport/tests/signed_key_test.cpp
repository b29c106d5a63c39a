/*
 * Checks that a signed key, holding a libp2p-encoded ed25519 public key and a 64-byte signature,
 * survives DER encoding and decoding, and that its public key decodes back to the original bytes.
 */
#include "cvn/transport/signed_key.hpp"

#include <gtest/gtest.h>

namespace cvn::transport {
namespace {

TEST(SignedKey, RoundTrips) {
  ed25519_public_key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i);
  signed_key sk{encode_libp2p_public_key(k), std::vector<std::uint8_t>(64, 0xab)};
  auto der = encode_signed_key(sk);
  auto back = decode_signed_key(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sk);
  auto key = decode_libp2p_public_key(back->public_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, k);
}

}  // namespace
}  // namespace cvn::transport
