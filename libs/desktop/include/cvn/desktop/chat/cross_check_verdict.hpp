#pragma once
// Reads the verdict line of a cross-check: the model of another family that
// checks a chat reply is asked to answer with one first line
// "VERDICT: CONFIRMED" or "VERDICT: DISAGREE — <reason>" and stop. This
// reader finds the first line that begins with "verdict:" (letter case
// aside, after trimming) and reads only that one; a reply without one is
// inconclusive. It never compares answers itself.
//
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace cvn::desktop {

inline constexpr std::string_view verdict_confirmed = "confirmed";
inline constexpr std::string_view verdict_disagree = "disagree";
inline constexpr std::string_view verdict_inconclusive = "inconclusive";

struct cross_check_verdict_result {
  std::string verdict;                // one of the three texts above
  std::optional<std::string> reason;  // disagree: its reason, lower case; inconclusive: the line as written
  friend bool operator==(const cross_check_verdict_result&, const cross_check_verdict_result&) = default;
};

cross_check_verdict_result cross_check_verdict(std::string_view reply);

}  // namespace cvn::desktop
