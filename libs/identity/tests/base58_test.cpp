/*
 * Tests base58 against fixed texts, round trips over many lengths with leading zeros, the error
 * text for each kind of bad character, and the decode length bound that is checked before any
 * big-number work.
 */
#include "cvn/identity/base58.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::identity {
namespace {

using namespace std::string_literals;

// Reads hex two digits at a time; an odd final digit is ignored and empty text gives no bytes.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Expected texts computed with an independent Python big-integer encoder.
TEST(Base58, EncodesAndDecodesKnownValues) {
  struct known {
    const char* hex;
    const char* text;
  };
  // Each leading zero byte becomes one '1', so 000001 encodes as 112, and empty bytes give empty
  // text.
  const std::vector<known> cases = {
      {"", ""},
      {"00", "1"},
      {"000001", "112"},
      {"68656c6c6f20776f726c64", "StV1DL6CwTryKyV"},
      {"ffffffff", "7YXq9G"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
       "fAhYWqs6ctsWHNZtpYJNB9BxxQPq4Pa5LkbLC3wpAHLipXE7tXVY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = from_hex(c.hex);
    EXPECT_EQ(base58_encode(bytes), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base58, RoundTripsLeadingZerosAndEveryLength) {
  std::vector<std::uint8_t> data;
  // Covers lengths 0 to 47 with up to three leading zeros; n * 53 + 7 wraps modulo 256 to vary the
  // bytes.
  for (int n = 0; n < 48; ++n) {
    std::vector<std::uint8_t> with_zeros(static_cast<std::size_t>(n % 4), 0);
    with_zeros.insert(with_zeros.end(), data.begin(), data.end());
    auto back = base58_decode(base58_encode(with_zeros));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, with_zeros);
    data.push_back(static_cast<std::uint8_t>(n * 53 + 7));
  }
}

struct refusal {
  const char* name;
  std::string text;
  std::string message;
};

class Base58Refusal : public ::testing::TestWithParam<refusal> {};

// Each error names the first bad byte by its index, with control characters and quotes escaped in
// the message.
TEST_P(Base58Refusal, NamesTheFirstBadCharacter) {
  auto got = base58_decode(GetParam().text);
  ASSERT_FALSE(got);
  EXPECT_EQ(describe(got.error()), GetParam().message);
}

// A non-ASCII byte is reported at the start of its sequence, and first_fault_wins shows the
// earlier \xff reported before the later '0'.
INSTANTIATE_TEST_SUITE_P(
    Alphabet, Base58Refusal,
    ::testing::Values(
        refusal{"zero_digit", "12D3K0oW", "provided string contained invalid character '0' at byte 5"},
        refusal{"capital_o", "O", "provided string contained invalid character 'O' at byte 0"},
        refusal{"capital_i", "abI", "provided string contained invalid character 'I' at byte 2"},
        refusal{"small_l", "abl", "provided string contained invalid character 'l' at byte 2"},
        refusal{"plus", "a+", "provided string contained invalid character '+' at byte 1"},
        refusal{"space", "a b", "provided string contained invalid character ' ' at byte 1"},
        refusal{"newline", "ab\n", "provided string contained invalid character '\\n' at byte 2"},
        refusal{"quote", "'", "provided string contained invalid character '\\'' at byte 0"},
        refusal{"nul", "a\0"s, "provided string contained invalid character '\\0' at byte 1"},
        refusal{"non_ascii", "12\xc3\xa9", "provided string contained non-ascii character starting at byte 2"},
        refusal{"first_fault_wins", "1\xff" "0", "provided string contained non-ascii character starting at byte 1"}),
    [](const auto& p) { return std::string(p.param.name); });

// With a bound of 38 bytes, 100000 'z' characters are refused as too long instead of being
// decoded.
TEST(Base58, BoundRefusesLongTextBeforeArithmetic) {
  const std::string long_text(100000, 'z');
  auto got = base58_decode(long_text, 38);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, base58_errc::too_long);
  // A bad character is still reported first, however long the text.
  auto bad = base58_decode(long_text + "0", 38);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, base58_errc::invalid_character);
  EXPECT_EQ(bad.error().index, 100000u);
  // The bound is exact at its edge: 38 bytes pass, 39 do not.
  const std::vector<std::uint8_t> b38(38, 0xff), b39(39, 0xff);
  EXPECT_TRUE(base58_decode(base58_encode(b38), 38));
  EXPECT_FALSE(base58_decode(base58_encode(b39), 38));
  // Thirty-nine '1' characters decode to 39 zero bytes, one past the bound.
  EXPECT_FALSE(base58_decode(std::string(39, '1'), 38));
}

}  // namespace
}  // namespace cvn::identity
