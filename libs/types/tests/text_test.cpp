#include "cvn/types/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvn {
namespace {

using namespace std::string_literals;

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"deep", R"("deep")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\0"s, R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"/\xC3\xA9\xF0\x9F\x98\x80", "\"/\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xFFx", R"("\x{ff}x")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(debug_quote(in), want);
  }
}

TEST(TruncateChars, CutsOnlyBetweenCharacters) {
  struct trunc_case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::string five = "a\xC3\xA9" "bcd";  // second character takes two bytes
  const std::string astral = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82";
  for (const auto& c : std::vector<trunc_case>{
           {"two_of_five", five, 2, "a\xC3\xA9"},
           {"more_than_length", five, 10, five},
           {"exact_length", five, 5, five},
           {"zero", five, 0, ""},
           {"four_byte_chars", astral, 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
           {"empty", "", 3, ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_chars(c.text, c.n), c.want);
  }
}

}  // namespace
}  // namespace cvn
