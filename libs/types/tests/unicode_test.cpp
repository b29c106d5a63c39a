#include "cvn/types/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

TEST(UnicodeToLower, AppliesTheFullMapping) {
  struct lower_case {
    const char* name;
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<lower_case>{
           {"ascii", "RAM_ONLY and Gpu_Full 42", "ram_only and gpu_full 42"},
           {"empty", "", ""},
           {"kelvin_sign_becomes_ascii_k", "\xE2\x84\xAAV_UNMODELED", "kv_unmodeled"},
           // One character grows into two: i and a combining dot above.
           {"dotted_capital_i", "\xC4\xB0", "i\xCC\x87"},
           // A capital sigma that ends a word takes the final form.
           {"final_sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
           {"medial_sigma", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
           {"ill_formed_byte_replaced", "A\xFF" "B", "a\xEF\xBF\xBD" "b"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_to_lower(c.in), c.want);
  }
}

TEST(UnicodeProperties, AlphabeticAndNumeric) {
  EXPECT_TRUE(is_unicode_alphabetic(U'a'));
  EXPECT_TRUE(is_unicode_alphabetic(U'\u00E9'));   // e acute
  EXPECT_TRUE(is_unicode_alphabetic(U'\u4E2D'));   // a CJK ideograph
  EXPECT_TRUE(is_unicode_alphabetic(U'\u2160'));   // Roman numeral one: a letter number
  EXPECT_FALSE(is_unicode_alphabetic(U'7'));
  EXPECT_FALSE(is_unicode_alphabetic(U'_'));
  EXPECT_FALSE(is_unicode_alphabetic(U'\u2014'));  // em dash

  EXPECT_TRUE(is_unicode_numeric(U'7'));
  EXPECT_TRUE(is_unicode_numeric(U'\u0663'));      // Arabic-Indic digit three
  EXPECT_TRUE(is_unicode_numeric(U'\u2160'));
  EXPECT_TRUE(is_unicode_numeric(U'\u00BD'));      // vulgar fraction one half
  EXPECT_FALSE(is_unicode_numeric(U'a'));
  EXPECT_FALSE(is_unicode_numeric(U'\u4E00'));     // the ideograph "one" is a letter
}

}  // namespace
}  // namespace cvn
