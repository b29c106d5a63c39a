/*
 * Tests Ed25519 key derivation, signing and verification against RFC 8032 vectors, the on-curve
 * check for 32-byte point encodings, fresh key generation, and how key_pair behaves when copied or
 * moved.
 */
#include "cvn/identity/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::identity {
namespace {

// Reads hex two digits at a time; an odd trailing digit is dropped.
std::vector<std::uint8_t> ed25519_from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the decoded bytes into a zero-filled array, so hex shorter than 2N characters leaves
// trailing zero bytes.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const auto v = ed25519_from_hex(hex);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct rfc_vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

class Rfc8032 : public ::testing::TestWithParam<rfc_vector> {};

// Signing is deterministic, so the signature must match the vector byte for byte; then one flipped
// bit, one extra message byte and a 63-byte signature must each fail to verify.
TEST_P(Rfc8032, DerivesSignsAndVerifies) {
  const auto& v = GetParam();
  const auto kp = key_pair::from_seed(array_from_hex<32>(v.seed));
  EXPECT_EQ(kp.public_key(), (array_from_hex<32>(v.public_key)));
  const auto msg = ed25519_from_hex(v.message);
  auto sig = kp.sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, (array_from_hex<64>(v.signature)));
  // verifying() gives the public half, which must accept the untouched signature.
  EXPECT_TRUE(kp.verifying().verify(msg, *sig));

  auto flipped = *sig;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(kp.verifying().verify(msg, flipped));
  auto other_msg = msg;
  other_msg.push_back(0);
  EXPECT_FALSE(kp.verifying().verify(other_msg, *sig));
  EXPECT_FALSE(kp.verifying().verify(msg, std::span<const std::uint8_t>(sig->data(), 63)));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc8032,
    ::testing::Values(
        rfc_vector{"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                   "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                   "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                   "39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        rfc_vector{"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                   "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                   "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
                   "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        rfc_vector{"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                   "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                   "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67"
                   "f760984dc6594a7c15e9716ed28dc027beceea1ec40a"}),
    [](const auto& p) { return std::string(p.param.name); });

// Point encodings chosen with a Python evaluation of the curve equation.
TEST(Ed25519, ChecksPointsOnTheCurve) {
  struct point_case {
    const char* name;
    const char* hex;
    bool on_curve;
  };
  // Encodings are little-endian y with the top bit of the last byte holding the sign of x, so 01
  // 00 .. 00 is y = 1 and a final 80 sets that sign bit.
  const std::vector<point_case> cases = {
      {"rfc_test1_key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"identity_point_y1", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y2_no_square_root", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y7_no_square_root", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y_equals_p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"x_zero_with_sign_bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = array_from_hex<32>(c.hex);
    // is_ed25519_point and verifying_key::from_bytes must agree, and every refusal must carry
    // not_on_curve.
    EXPECT_EQ(is_ed25519_point(bytes), c.on_curve);
    auto key = verifying_key::from_bytes(bytes);
    EXPECT_EQ(key.has_value(), c.on_curve);
    if (!c.on_curve) {
      EXPECT_EQ(key.error(), key_errc::not_on_curve);
    }
  }
}

// Two fresh identities must have different seeds, from_seed on a seed must rebuild the same public
// key, and one pair's signature must not verify under the other's key.
TEST(Ed25519, GeneratedPairsDifferAndSign) {
  auto a = generate_identity();
  auto b = generate_identity();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_EQ(key_pair::from_seed(a->seed()).public_key(), a->public_key());
  auto sig = a->sign(std::string_view{"hello"});
  ASSERT_TRUE(sig);
  EXPECT_TRUE(a->verifying().verify(std::string_view{"hello"}, *sig));
  EXPECT_FALSE(b->verifying().verify(std::string_view{"hello"}, *sig));
}

// A copy signs the same message to the same bytes; after a move, sign on the moved-from pair must
// return signing_failed instead of a signature.
TEST(Ed25519, CopiesSignAlikeAndMovedFromPairRefusesToSign) {
  const auto seed = array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto original = key_pair::from_seed(seed);
  const key_pair copy = original;
  EXPECT_EQ(*copy.sign(std::string_view{"m"}), *original.sign(std::string_view{"m"}));
  key_pair moved = std::move(original);
  EXPECT_TRUE(moved.sign(std::string_view{"m"}));
  auto refused = original.sign(std::string_view{"m"});  // NOLINT(bugprone-use-after-move)
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), key_errc::signing_failed);
}

}  // namespace
}  // namespace cvn::identity
