/*
 * Tests cross_check_verdict, which scans a verifier's reply line by line for the first "verdict:"
 * line and returns the verdict with an optional reason. The cases pin case-insensitive matching,
 * stripping of leading blanks and Unicode spaces, and CRLF lines. They also pin lowercased reasons
 * after disagree, with leading separators and a repeated verdict word removed.
 */
#include "cvn/desktop/chat/cross_check_verdict.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

struct verdict_case {
  const char* name;
  std::string reply;
  std::string verdict;
  std::optional<std::string> reason;
};

class CrossCheckVerdict : public ::testing::TestWithParam<verdict_case> {};

TEST_P(CrossCheckVerdict, ReadsTheFirstVerdictLine) {
  const auto& c = GetParam();
  // An unknown verdict word gives inconclusive with the whole original line as the reason. No
  // verdict line at all, as with a space before the colon, gives inconclusive with no reason.
  EXPECT_EQ(cross_check_verdict(c.reply), (cross_check_verdict_result{c.verdict, c.reason}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CrossCheckVerdict,
    ::testing::Values(
        verdict_case{"upper_case", "VERDICT: CONFIRMED", "confirmed", {}},
        verdict_case{"mixed_case_full_stop", "Verdict: Confirmed.", "confirmed", {}},
        verdict_case{"no_space_after_colon", "verdict:confirmed and more", "confirmed", {}},
        verdict_case{"disagree_with_em_dash", "VERDICT: DISAGREE \xE2\x80\x94 The capital is Lyon.", "disagree",
                     "the capital is lyon."},
        verdict_case{"disagree_alone", "verdict: disagree", "disagree", {}},
        verdict_case{"disagree_then_only_separators", "verdict: disagree -:\xE2\x80\x94- ", "disagree", {}},
        verdict_case{"disagree_repeated", "verdict: disagreedisagree: wrong year", "disagree", "wrong year"},
        verdict_case{"other_word", "Verdict: Maybe So", "inconclusive", "Verdict: Maybe So"},
        verdict_case{"third_line", "Let me check.\nThe answer looks right.\n  VERDICT: confirmed  ", "confirmed", {}},
        verdict_case{"first_verdict_line_wins", "verdict: confirmed\nverdict: disagree - no", "confirmed", {}},
        verdict_case{"space_before_colon", "verdict : confirmed", "inconclusive", {}},
        verdict_case{"empty", "", "inconclusive", {}},
        verdict_case{"crlf_lines", "hmm\r\nVERDICT: DISAGREE: off by one\r\n", "disagree", "off by one"},
        verdict_case{"unicode_blank_before", "\xC2\xA0\xE2\x80\x83verdict: confirmed", "confirmed", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace cvn::desktop
