/*
 * Tests the requester's side of a session. The tests open a session with checked ids, register a
 * draft proposal, and then judge a verifier's result with check_verify_result, which either
 * accepts it, reports a violation, fails the session or ignores the frame. Each result only counts
 * against the proposal registered before it. An accepted result advances the prefix hash, records
 * the seq and the round, and spends the nonce, while a refused one leaves this state as it was.
 * Keys, proposals and signed results come from the test fixtures. The file also covers the limits
 * an accept may grant against its offer and the per-peer average of verify times.
 */
#include "cvn/session/requester_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cvn/testkit/session_fixtures.hpp"

namespace cvn::session {
namespace {

using json = nlohmann::json;
using namespace test;

// GoogleTest finds this through argument-dependent lookup, so failing comparisons print the
// violation kind as a number together with its field.
inline void PrintTo(const result_violation& v, std::ostream* os) {
  *os << "violation{" << static_cast<int>(v.kind) << ", " << v.field << "}";
}

// The session uses the fixture ids and the verifier's verifying key. Calling value() assumes the
// fixture ids pass validation.
requester_session requester_session_open_session() {
  return new_requester_session(session_id, profile_id, params_hash, verifier_keys().verifying()).value();
}

// Both the profile and the params hash are bad in the first call, yet only the profile error is
// reported, so the profile is checked first.
TEST(NewRequesterSession, ChecksProfileThenParamsHash) {
  // The profile has the right length but upper-case hex, and it is still refused.
  const std::string upper = "cvn1:" + std::string(64, 'A');
  auto bad_profile = new_requester_session(session_id, upper, "short", verifier_keys().verifying());
  ASSERT_FALSE(bad_profile);
  EXPECT_EQ(display_text(bad_profile.error()), "profile id must be cvn1:<64 hex>");
  auto bad_params = new_requester_session(session_id, profile_id, std::string(64, 'A'), verifier_keys().verifying());
  ASSERT_FALSE(bad_params);
  EXPECT_EQ(display_text(bad_params.error()), "generation-params hash must be 64 lowercase hex chars");

  // A new session starts at the empty prefix hash and derives both verifier ids from its verifying
  // key.
  auto s = requester_session_open_session();
  EXPECT_EQ(s.prefix_hash, empty_prefix_hash);
  EXPECT_EQ(s.verifier_installation_id, sender_of(verifier_keys()));
  EXPECT_EQ(s.verifier_peer_id, peer_of(verifier_keys()));
}

// Both session_id and profile_id differ in the first call, but only session_id is named. The order
// of the checks is session_id, profile_id, then generation_params_hash.
TEST(RegisterProposal, NamesTheFirstMemberThatDiffers) {
  auto s = requester_session_open_session();
  const auto k = requester_keys();
  EXPECT_EQ(register_proposal(s, proposal(k,
                                          [](auto& p) {
                                            p.session_id = "x";
                                            p.profile_id = "y";
                                          }))
                .error(),
            proposal_refusal{"session_id"});
  EXPECT_EQ(register_proposal(s, proposal(k, [](auto& p) { p.profile_id = "y"; })).error(),
            proposal_refusal{"profile_id"});
  EXPECT_EQ(register_proposal(s, proposal(k, [](auto& p) { p.generation_params_hash = "z"; })).error(),
            proposal_refusal{"generation_params_hash"});
  EXPECT_TRUE(register_proposal(s, proposal(k)));
  // Once failure_reason is set, every proposal is refused, and the refusal names no field.
  s.failure_reason = "verify_result_violation";
  EXPECT_EQ(register_proposal(s, proposal(k)).error(), proposal_refusal{});
}

// A case can replace the peer the frame is said to come from; otherwise it is the verifier's own
// peer id.
struct result_case {
  const char* name;
  std::function<json(const draft_window_proposal&)> frame;
  result_check want;
  std::string peer = peer_of(verifier_keys());
};

// A result for `p` signed by the verifier, `edit` applied before signing.
std::function<json(const draft_window_proposal&)> answer(std::uint32_t accepted,
                                                         std::optional<std::uint32_t> correction,
                                                         std::function<void(verify_drafts_result&)> edit = {}) {
  // The closure copies accepted, correction and edit, so it can be called later for any proposal.
  return [=](const draft_window_proposal& p) {
    return verify_result_value(result_for(p, accepted, correction, verifier_keys(), [&](auto& r) {
      if (edit) edit(r);
    }));
  };
}

TEST(CheckVerifyResult, EachCheckInOrder) {
  using k = result_violation_kind;
  const auto violation = [](k kind, std::string_view field = {}) {
    return result_check(violating_result{{kind, field}});
  };
  // The fixture window seen here is {5, 6, 7}. For example, accepting 1 with correction 8 gives
  // {5, 8}, and accepting all 3 with correction 8 gives {5, 6, 7, 8}.
  const std::vector<result_case> cases = {
      {"accepts_part_with_correction", answer(1, 8), accepted_result{{5, 8}}},
      {"accepts_all_with_correction", answer(3, 8), accepted_result{{5, 6, 7, 8}}},
      {"accepts_all_without_correction", answer(3, std::nullopt), accepted_result{{5, 6, 7}}},
      {"unreadable",
       [](const auto&) {
         // An object holding only nonce_echo lacks the other members, so it cannot be read as a
         // result.
         return json{{"nonce_echo", "x"}};
       },
       violation(k::unreadable)},
      {"bad_signature",
       [](const auto& p) {
         auto v = answer(1, 8)(p);
         // The member is changed after signing, so the signature no longer covers the bytes.
         v["verify_pass_ms"] = 13;
         return v;
       },
       violation(k::bad_signature)},
      {"signed_by_requester", [](const auto& p) { return verify_result_value(result_for(p, 1, 8, requester_keys())); },
       violation(k::bad_signature)},
      {"wrong_peer", answer(1, 8), violation(k::wrong_peer), peer_of(stranger_keys())},
      {"other_nonce", answer(1, 8, [](auto& r) { r.nonce_echo = repeat("3c", 16); }), violation(k::nonce_mismatch)},
      {"other_session", answer(1, 8, [](auto& r) { r.session_id = "vd-x"; }),
       violation(k::field_mismatch, "session_id")},
      {"other_protocol", answer(1, 8, [](auto& r) { r.protocol_version = "v2"; }),
       violation(k::field_mismatch, "protocol_version")},
      {"other_round", answer(1, 8, [](auto& r) { r.round = 2; }), violation(k::field_mismatch, "round")},
      {"overlong", answer(3, 8, [](auto& r) { r.accepted_prefix_len = 4; }), violation(k::overlong_acceptance)},
      {"whole_window_with_divergence", answer(3, 8, [](auto& r) { r.divergence_point = 3; }),
       violation(k::divergence_inconsistent)},
      {"part_without_divergence", answer(1, 8, [](auto& r) { r.divergence_point.reset(); }),
       violation(k::divergence_inconsistent)},
      {"divergence_elsewhere", answer(1, 8, [](auto& r) { r.divergence_point = 2; }),
       violation(k::divergence_inconsistent)},
      {"hash_off_the_chain", answer(1, 8, [](auto& r) { r.new_prefix_hash = std::string(64, 'c'); }),
       violation(k::prefix_hash_mismatch)},
      {"correction_left_out_of_hash",
       answer(1, 8,
              [](auto& r) {
                // This hash chains only {5} and leaves out correction 8, so the correction must be
                // part of the tokens that are hashed.
                r.new_prefix_hash = next_prefix_hash(empty_prefix_hash, std::vector<std::uint32_t>{5}).value();
              }),
       violation(k::prefix_hash_mismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = requester_session_open_session();
    const auto p = proposal(requester_keys());
    // Each case starts from a fresh session with the same registered proposal, so the checks do
    // not affect one another.
    ASSERT_TRUE(register_proposal(s, p));
    const auto got = check_verify_result(s, c.frame(p), c.peer);
    EXPECT_EQ(got, c.want);
    // On acceptance, nothing is pending any more, the hash advances by exactly the accepted
    // tokens, seq and round both become 1, and the nonce is spent.
    if (const auto* ok = std::get_if<accepted_result>(&got)) {
      EXPECT_FALSE(s.pending);
      EXPECT_EQ(s.prefix_hash, next_prefix_hash(empty_prefix_hash, ok->accepted_tokens).value());
      EXPECT_EQ(s.last_result_seq, 1u);
      EXPECT_EQ(s.last_verified_round, 1u);
      EXPECT_TRUE(s.spent_nonces.contains(p.nonce));
    } else {
      EXPECT_TRUE(s.pending);
      EXPECT_EQ(s.prefix_hash, empty_prefix_hash);
      EXPECT_FALSE(s.last_result_seq);
    }
  }
}

// The first violation is only reported and the proposal stays pending. The second one fails the
// session, and from then on every frame is ignored.
TEST(CheckVerifyResult, ASecondViolationIsFatalAndLaterResultsAreIgnored) {
  auto s = requester_session_open_session();
  const auto p = proposal(requester_keys());
  ASSERT_TRUE(register_proposal(s, p));
  const auto peer = peer_of(verifier_keys());
  const auto bad = answer(1, 8, [](auto& r) { r.round = 5; })(p);
  EXPECT_EQ(check_verify_result(s, bad, peer),
            result_check(violating_result{{result_violation_kind::field_mismatch, "round"}}));
  EXPECT_TRUE(s.pending);
  // An empty array is unreadable, and coming after an earlier violation it turns fatal.
  EXPECT_EQ(check_verify_result(s, json::array(), peer),
            result_check(fatal_result{{result_violation_kind::unreadable, {}}}));
  EXPECT_EQ(s.failure_reason, "verify_result_violation");
  EXPECT_EQ(check_verify_result(s, answer(1, 8)(p), peer),
            result_check(ignored_result{ignored_reason::session_failed}));
}

// Ignored frames do not count as violations. A result before any proposal is unsolicited, and a
// result for a proposal that was replaced is late because its nonce is already spent.
TEST(CheckVerifyResult, LateAndUnsolicitedAnswersAreIgnoredNotCounted) {
  auto s = requester_session_open_session();
  const auto k = requester_keys();
  const auto peer = peer_of(verifier_keys());
  const auto first = proposal(k);
  const auto second = proposal(k, [](auto& p) {
    // Registering a second proposal needs its own nonce and a higher seq.
    p.nonce = repeat("2b", 16);
    p.seq = 3;
  });
  EXPECT_EQ(check_verify_result(s, answer(1, 8)(first), peer),
            result_check(ignored_result{ignored_reason::unsolicited}));
  ASSERT_TRUE(register_proposal(s, first));
  ASSERT_TRUE(register_proposal(s, second));  // the first is abandoned
  EXPECT_EQ(check_verify_result(s, answer(1, 8)(first), peer),
            result_check(ignored_result{ignored_reason::spent_nonce}));
  // Neither ignored frame was counted as a violation for the peer.
  EXPECT_TRUE(s.violations_by_peer.empty());

  ASSERT_TRUE(std::holds_alternative<accepted_result>(check_verify_result(s, answer(2, std::nullopt)(second), peer)));
  // Nothing pending and the nonce spent: a repeat is late, not unsolicited.
  EXPECT_EQ(check_verify_result(s, answer(2, std::nullopt)(second), peer),
            result_check(ignored_result{ignored_reason::spent_nonce}));
  // An accepted result already cleared the pending proposal, so there is nothing left to abandon.
  EXPECT_FALSE(abandon_proposal(s));
}

// After the first accepted result, whose seq is 1, the result for the next round must carry a
// higher seq. The fixture's default is refused, while seq 2 is accepted.
TEST(CheckVerifyResult, AResultSeqMustRise) {
  auto s = requester_session_open_session();
  const auto k = requester_keys();
  const auto peer = peer_of(verifier_keys());
  const auto first = proposal(k);
  ASSERT_TRUE(register_proposal(s, first));
  ASSERT_TRUE(std::holds_alternative<accepted_result>(check_verify_result(s, answer(3, std::nullopt)(first), peer)));
  const auto next = proposal(k, [&](auto& p) {
    p.round = 2;
    p.seq = 3;
    p.nonce = repeat("2b", 16);
    // The next proposal must build on the hash that the first result advanced to.
    p.parent_prefix_hash = s.prefix_hash;
  });
  ASSERT_TRUE(register_proposal(s, next));
  EXPECT_EQ(check_verify_result(s, answer(1, 4)(next), peer),
            result_check(violating_result{{result_violation_kind::field_mismatch, "seq"}}));
  EXPECT_TRUE(std::holds_alternative<accepted_result>(
      check_verify_result(s, answer(1, 4, [](auto& r) { r.seq = 2; })(next), peer)));
}

// The accept must echo the session, protocol, preset and backend of its offer. Its budget may not
// exceed the offer's in any member, batch_verify must be true, and the batch window must lie
// within 1 to 32.
TEST(AcceptMatchesOffer, GrantsNoMoreThanOffered) {
  const session_offer offer{session_id,     std::string(protocol_id), execution_preset::verified,
                            {8, 600, 4096}, engine_backend::cpu,      profile_id,
                            params_hash};
  const session_accept good{session_id,
                            std::string(protocol_id),
                            execution_preset::verified,
                            {8, 600, 4096},
                            {engine_backend::cpu, true, 32}};
  EXPECT_TRUE(accept_matches_offer(offer, good));
  struct refusal {
    const char* name;
    std::function<void(session_accept&)> edit;
  };
  // Each refusal changes exactly one member of the good accept, and each is off by one where a
  // limit applies.
  for (const auto& c : std::vector<refusal>{
           {"tokens_plus_one", [](auto& a) { a.budget.max_output_tokens = 4097; }},
           {"seconds_plus_one", [](auto& a) { a.budget.max_endpoint_seconds = 601; }},
           {"endpoints_plus_one", [](auto& a) { a.budget.max_endpoints = 9; }},
           {"other_session", [](auto& a) { a.session_id = "vd-x"; }},
           {"other_protocol", [](auto& a) { a.protocol_version = "v2"; }},
           {"other_preset", [](auto& a) { a.preset = execution_preset::fast; }},
           {"no_batch_verify", [](auto& a) { a.engine.batch_verify = false; }},
           {"window_0", [](auto& a) { a.engine.batch_window_max = 0; }},
           {"window_33", [](auto& a) { a.engine.batch_window_max = 33; }},
           {"other_backend", [](auto& a) { a.engine.backend = engine_backend::vulkan; }},
       }) {
    SCOPED_TRACE(c.name);
    auto a = good;
    c.edit(a);
    EXPECT_FALSE(accept_matches_offer(offer, a));
  }
}

// The first sample sets the average and later samples move it by the weight. For example, 100 and
// then 200 give 100 + 0.25 × (200 − 100) = 125.
TEST(VerifyTimeTracker, AveragesWithItsWeight) {
  auto t = new_verify_time_tracker();
  EXPECT_FALSE(verify_time_entry_of(t, "peer").seen);
  observe_verify_time(t, "peer", 100);
  observe_verify_time(t, "peer", 200);
  EXPECT_DOUBLE_EQ(verify_time_entry_of(t, "peer").average_ms, 125.0);
  // A peer that was never seen still reports the default weight of 0.25.
  EXPECT_EQ(verify_time_entry_of(t, "other").weight, 0.25);
}

}  // namespace
}  // namespace cvn::session
