/*
 * Exercises the memory of refusals keyed by peer and profile. A refusal with a lasting reason is
 * recalled until its hold lapses, reasons tied to one session's terms are never stored, noting an
 * accepted session erases the entry, and the store is bounded with the oldest entry evicted first.
 * Every call takes the time explicitly, so holds are checked at exact instants from a zero time
 * point.
 */
#include "cvn/node/verifier_refusals.hpp"

#include <gtest/gtest.h>

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using clock = verifier_refusals::clock;

constexpr const char* peer = "12D3KooWPeer";
constexpr const char* profile = "tiny-q8";
constexpr const char* carriage = "content_carriage_refused";

TEST(VerifierRefusals, AStandingRefusalIsKeptForItsPeerAndProfileUntilTheHoldLapses) {
  const clock::time_point t0{};
  // Each stored refusal is held for 5 minutes.
  verifier_refusals memory(5min);
  EXPECT_EQ(memory.recent_refusal(peer, profile, t0), std::nullopt);
  memory.note_refusal(peer, profile, carriage, t0);

  struct probe {
    const char* name;
    const char* peer;
    const char* profile;
    clock::duration after;
    bool kept;
  };
  // The hold is half-open: the refusal is still recalled 1ms before 5 minutes and gone at exactly
  // 5 minutes. Recall matches only the same peer and the same profile.
  for (const probe& p : {probe{"at_once", peer, profile, 0s, true},
                         probe{"just_before_the_hold", peer, profile, 5min - 1ms, true},
                         probe{"at_the_hold", peer, profile, 5min, false},
                         probe{"another_peer", "12D3KooWOther", profile, 1s, false},
                         probe{"another_profile_of_the_peer", peer, "other-q4", 1s, false}}) {
    SCOPED_TRACE(p.name);
    const auto got = memory.recent_refusal(p.peer, p.profile, t0 + p.after);
    EXPECT_EQ(got, p.kept ? std::optional<std::string>(carriage) : std::nullopt);
  }

  // A later refusal starts the hold again; an accepted session forgets it.
  memory.note_refusal(peer, profile, carriage, t0 + 4min);
  // The refusal renewed at 4 minutes is held until 9 minutes, so it is still recalled at 8.
  EXPECT_TRUE(memory.recent_refusal(peer, profile, t0 + 8min));
  memory.note_accepted(peer, profile);
  // Once an accepted session is noted, nothing is recalled, even inside the hold.
  EXPECT_FALSE(memory.recent_refusal(peer, profile, t0 + 4min));
}

TEST(VerifierRefusals, RefusalsOfOneSessionsTermsAreNeverKept) {
  const clock::time_point t0{};
  verifier_refusals memory;
  // Each of these reasons, and the empty one, is dropped when noted, so recall finds nothing at
  // the same instant.
  for (const char* reason :
       {"pin_mismatch", "params_mismatch", "budget_infeasible", "backend_mismatch",
        "preset_unavailable", "profile_mismatch", "batch_verify_unsupported", ""}) {
    SCOPED_TRACE(reason);
    memory.note_refusal(peer, profile, reason, t0);
    EXPECT_EQ(memory.recent_refusal(peer, profile, t0), std::nullopt);
  }
}

TEST(VerifierRefusals, BeyondItsBoundTheOldestRefusalIsForgotten) {
  const clock::time_point t0{};
  verifier_refusals memory;
  // Notes one more refusal than the bound, one per peer, each 1ms later than the last. Only
  // peer-0, the oldest, is evicted, and the rest are still recalled at 1s under the default hold.
  for (std::size_t i = 0; i <= max_verifier_refusals; ++i)
    memory.note_refusal("peer-" + std::to_string(i), profile, carriage,
                        t0 + std::chrono::milliseconds(i));
  const auto now = t0 + 1s;
  EXPECT_FALSE(memory.recent_refusal("peer-0", profile, now));
  EXPECT_TRUE(memory.recent_refusal("peer-1", profile, now));
  EXPECT_TRUE(memory.recent_refusal("peer-" + std::to_string(max_verifier_refusals), profile, now));
}

}  // namespace
}  // namespace cvn::node
