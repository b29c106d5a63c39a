/*
 * Exercises reply_language_hint, which returns a copy of the chat turns with a fixed hint appended
 * to the last turn when that turn is a non-empty user message that looks English. In the
 * parameterised cases a turn is hinted only when it contains a marker word, in any letter case and
 * even inside another word, and ASCII letters make up at least 90 % of its letters. Digits and
 * punctuation alone never qualify, while characters such as superscript twos do count against the
 * ASCII share. The scope test shows that only the final turn is considered and that the input is
 * left untouched.
 */
#include "cvn/desktop/chat/reply_language_hint.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

// The hint is appended directly after the content, with nothing between them, as the expectation
// below shows.
const std::string hint(reply_language_hint_text);

struct hint_case {
  const char* name;
  std::string content;
  bool hinted;
};

class ReplyLanguageHint : public ::testing::TestWithParam<hint_case> {};

TEST_P(ReplyLanguageHint, HintsOnlyEnglishLookingMessages) {
  const auto& c = GetParam();
  // An earlier assistant turn is included to show that only the last turn is touched.
  const std::vector<chat_turn> in = {{"assistant", "earlier"}, {"user", c.content}};
  const auto out = reply_language_hint(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1].role, "user");
  EXPECT_EQ(out[1].content, c.hinted ? c.content + hint : c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReplyLanguageHint,
    ::testing::Values(
        hint_case{"capitalised_marker", "What time", true}, hint_case{"this_contains_is", "this car", true},
        hint_case{"marker_inside_a_word", "showcase", true},  // "how"
        hint_case{"no_marker", "hello world", false}, hint_case{"digits_only", "12345", false},
        hint_case{"punctuation_only", "?!... --", false},
        hint_case{"cyrillic_with_latin_words", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 what you", false},
        // 9 ASCII letters and 1 Cyrillic letter: exactly 90 %.
        hint_case{"exactly_ninety_percent", "whatabcde \xD0\xB6", true},
        // 8 ASCII letters and 1 Cyrillic letter: below 90 %.
        hint_case{"just_below_ninety_percent", "whatabcd \xD0\xB6", false},
        // A Greek capital sigma at a word's end lower-cases to the final form;
        // the ASCII share decides first.
        hint_case{"greek_final_sigma_mostly_greek", "\xCE\x9F\xCE\xA3 what", false},
        hint_case{"superscript_two_is_numeric", "what\xC2\xB2\xC2\xB2", false},  // 4 of 6
        // 36 ASCII letters and the Greek word ending in a capital sigma.
        hint_case{"greek_word_in_english_text", "PLEASE READ THE WORD \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 ALOUD ONCE MORE TODAYS",
                  true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Empty input gives empty output. A final assistant turn leaves everything unchanged even though
// an earlier user turn would qualify. The role must be exactly "user", so "User" is not hinted,
// and an empty user message is not hinted.
TEST(ReplyLanguageHintScope, ChangesOnlyTheUsersLastNonEmptyMessageAndNeverTheInput) {
  EXPECT_TRUE(reply_language_hint({}).empty());
  const std::vector<chat_turn> assistant_last = {{"user", "what is it"}, {"assistant", "what is it"}};
  EXPECT_EQ(reply_language_hint(assistant_last), assistant_last);
  const std::vector<chat_turn> role_case = {{"User", "what is it"}};
  EXPECT_EQ(reply_language_hint(role_case), role_case);
  const std::vector<chat_turn> empty = {{"user", ""}};
  EXPECT_EQ(reply_language_hint(empty), empty);

  // Of two user turns only the last is changed, even though the first would qualify on its own.
  const std::vector<chat_turn> in = {{"user", "how are you"}, {"user", "tell me"}};
  const auto copy = in;
  const auto out = reply_language_hint(in);
  // The function works on a copy; the caller's vector is unchanged.
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out[0].content, "how are you");
  EXPECT_EQ(out[1].content, "tell me" + hint);
  // The hint is 52 bytes long.
  EXPECT_EQ(hint.size(), 52u);
}

}  // namespace
}  // namespace cvn::desktop
