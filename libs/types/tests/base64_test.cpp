/*
 * Checks base64_encode and base64_decode in both alphabets and both padding modes: fixed vectors,
 * round trips at every length from 0 to 69, and a table of strict refusals compared against the
 * exact text describe() gives for each error. The refusal texts name the rejected byte as a
 * decimal value and its zero-based offset in the input.
 */
#include "cvn/types/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

using namespace std::string_literals;

// Copies the characters of s into bytes so decoded output can be compared with the raw input.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 vectors plus bytes that differ between the alphabets.
struct vector_case {
  // Each case is checked both ways. The padded standard form is the encode result and also the
  // decode input with padding required; the unpadded url-safe form does the same with no padding.
  std::string raw;
  const char* standard_padded;
  const char* url_unpadded;
};

TEST(Base64, EncodesAndDecodesKnownVectorsInEveryMode) {
  const std::vector<vector_case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe"s, "+//+", "-__-"},
      {"\0\0"s, "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard_padded);
    EXPECT_EQ(base64_encode(c.raw, base64_alphabet::standard, true), c.standard_padded);
    EXPECT_EQ(base64_encode(c.raw, base64_alphabet::url_safe, false), c.url_unpadded);
    auto std_dec = base64_decode(c.standard_padded, base64_alphabet::standard, base64_padding::required);
    ASSERT_TRUE(std_dec);
    EXPECT_EQ(*std_dec, bytes_of(c.raw));
    auto url_dec = base64_decode(c.url_unpadded, base64_alphabet::url_safe, base64_padding::none);
    ASSERT_TRUE(url_dec);
    EXPECT_EQ(*url_dec, bytes_of(c.raw));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  // Each length is encoded and then decoded in all four alphabet and padding combinations. The
  // data grows by one byte after each length, so every remainder modulo 3 is covered many times.
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {base64_alphabet::standard, base64_alphabet::url_safe}) {
      for (bool pad : {false, true}) {
        const auto text = base64_encode(data, alphabet, pad);
        auto back = base64_decode(text, alphabet, pad ? base64_padding::required : base64_padding::none);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, data);
      }
    }
    // n * 37 + 11 wraps modulo 256 on the cast. For example, n = 7 gives 270, which becomes 14, so
    // successive bytes are spread out rather than sequential.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

struct base64_refusal {
  const char* name;
  std::string text;
  base64_alphabet alphabet;
  base64_padding padding;
  std::string message;
};

class Base64Refusal : public ::testing::TestWithParam<base64_refusal> {};

TEST_P(Base64Refusal, GivesItsMessage) {
  const auto& c = GetParam();
  auto got = base64_decode(c.text, c.alphabet, c.padding);
  // Decoding must fail, and the error's text must match exactly, including symbol and offset.
  ASSERT_FALSE(got);
  EXPECT_EQ(describe(got.error()), c.message);
}

// Short aliases keep each table row on one line.
constexpr auto url = base64_alphabet::url_safe;
constexpr auto standard = base64_alphabet::standard;
constexpr auto none = base64_padding::none;
constexpr auto required = base64_padding::required;

// Some rows show the decoder's order of checks. In "Zg==Zg" with no padding allowed, '=' is
// reported as a symbol at offset 2, while a trailing "Zg==" gives "Invalid padding". "Zm9vY"
// leaves one symbol in its last group, which holds only 6 bits and cannot form a byte, so the
// length is refused. "Zh" yields one byte from 12 bits; the value of 'h' leaves nonzero bits in
// the unused low 4, so the last symbol is refused. The lambda turns each name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Strict, Base64Refusal,
    ::testing::Values(
        base64_refusal{"plus_in_url_safe", "ab+d", url, none, "Invalid symbol 43, offset 2."},
        base64_refusal{"slash_in_url_safe", "ab/d", url, required, "Invalid symbol 47, offset 2."},
        base64_refusal{"dash_in_standard", "ab-d", standard, required, "Invalid symbol 45, offset 2."},
        base64_refusal{"full_stop", "abc.def", url, none, "Invalid symbol 46, offset 3."},
        base64_refusal{"space", "Zm9v Yg", url, none, "Invalid symbol 32, offset 4."},
        base64_refusal{"high_byte", "Zm\xc3\xa9"s, url, none, "Invalid symbol 195, offset 2."},
        base64_refusal{"padding_inside", "Zg==Zg", url, none, "Invalid symbol 61, offset 2."},
        base64_refusal{"padding_when_none_allowed", "Zg==", url, none, "Invalid padding"},
        base64_refusal{"single_symbol_group", "Zm9vY", url, none, "Invalid input length: 5"},
        base64_refusal{"single_symbol_group_padded", "Zm9vY===", standard, required, "Invalid input length: 8"},
        base64_refusal{"missing_padding", "Zg", standard, required, "Invalid padding"},
        base64_refusal{"short_padding", "Zg=", standard, required, "Invalid padding"},
        base64_refusal{"extra_padding", "Zm8==", standard, required, "Invalid padding"},
        base64_refusal{"padding_on_whole_group", "Zm9v====", standard, required, "Invalid padding"},
        base64_refusal{"trailing_bits_two_symbols", "Zh", url, none, "Invalid last symbol 104, offset 1."},
        base64_refusal{"trailing_bits_three_symbols", "Zm9", url, none, "Invalid last symbol 57, offset 2."},
        base64_refusal{"trailing_bits_three_symbols_padded", "Zm9=", standard, required,
                "Invalid last symbol 57, offset 2."}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cvn
