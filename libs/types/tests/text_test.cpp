/*
 * Table-driven tests for debug_quote, truncate_chars and trim_unicode_white_space on UTF-8 input.
 * Each case runs under SCOPED_TRACE so a failure names its case. The cases fix how ill-formed
 * bytes are handled: debug_quote turns each ill-formed sequence into one U+FFFD, and trimming
 * halts at the first invalid byte.
 */
#include "cvn/types/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace cvn {
namespace {

using namespace std::string_literals;

TEST(DebugQuote, EscapesQuotesBackslashesControlsAndInvisibleCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"deep", R"("deep")"},
      {"na\n", R"("na\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\0"s, R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"/\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC", "\"/\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      // C1 controls, a zero-width space, a byte order mark and a tag
      // character would vanish on a screen.
      {"\xC2\x85\xE2\x80\x8B\xEF\xBB\xBF\xF3\xA0\x80\x81", R"("\u{85}\u{200b}\u{feff}\u{e0001}")"},
      // Each ill-formed sequence becomes one U+FFFD.
      {"\xFFx", "\"\xEF\xBF\xBDx\""},
      {"\xff" "a\xe2\x82", "\"\xef\xbf\xbd" "a\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    // Cases carry no name, so the expected output labels a failure.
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
  // Five characters in six bytes: n = 2 must keep both bytes of the second one, giving three
  // bytes.
  const std::string five = "a\xC3\xA9" "bcd";  // second character takes two bytes
  // Three four-byte characters: n = 2 keeps the first eight bytes.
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

TEST(TrimUnicodeWhiteSpace, StripsWhiteSpaceCharactersAtBothEnds) {
  const std::string nbsp = "\xC2\xA0";           // U+00A0
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string zwsp = "\xE2\x80\x8B";         // U+200B, not white space
  // In the invalid-byte case the outer spaces go, then 0x80 and 0xFF each stop the trim from their
  // side.
  for (const auto& [name, in, want] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"empty", "", ""},
           {"only_white_space", " \t\n" + nbsp + ideographic, ""},
           {"ascii_around", " \t0.25\r\n", "0.25"},
           {"inner_kept", nbsp + "a b" + ideographic, "a b"},
           {"next_line_and_line_separator", "\xC2\x85x\xE2\x80\xA8", "x"},
           {"non_white_space_kept", zwsp + "x" + zwsp, zwsp + "x" + zwsp},
           {"invalid_byte_stops_the_trim", " \x80 x \xFF ", "\x80 x \xFF"},
           {"stray_continuation_after_space", "x \x80", "x \x80"},
           {"truncated_sequence_at_end", "x \xE3\x80", "x \xE3\x80"},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(trim_unicode_white_space(in), want);
  }
}

}  // namespace
}  // namespace cvn
