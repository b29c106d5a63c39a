// Family-verified chat against verifier peers on QUIC loopback. The node's
// engine and both verify engines (this node's self-check and each peer's)
// follow one scripted model answer; a peer's verdicts can be scripted round
// by round.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_fakes.hpp"
#include "command_fixture.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_verified_chat.hpp"
#include "cvn/desktop/family/verifier_session.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/signing.hpp"
#include "family_verifier_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::ids;

std::shared_ptr<const node::verify_engine_source> opened_source(
    std::shared_ptr<node::verify_engine_bridge> bridge) {
  return std::make_shared<const node::verify_engine_source>(
      node::verify_engine_source{std::move(bridge)});
}

// A peer's verify engine: follows the script, discloses batch verification
// on the CPU with `window`.
std::shared_ptr<test::scripted_bridge> peer_bridge(const test::model_script& script,
                                                   std::uint32_t window = 8) {
  auto b = std::make_shared<test::scripted_bridge>(script, window);
  b->disclosed = engine_disclosure{engine_backend::cpu, true, window};
  return b;
}

ids concat(const std::vector<ids>& parts) {
  ids out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A hosting desktop state whose node engine drafts the script and whose
// family engine source is a scripted self-check, and one verifier peer.
struct FamilyVerifiedTurn : ::testing::Test {
  test::command_fixture f;
  test::model_script script;
  std::shared_ptr<test::drafting_runtime> engine = std::make_shared<test::drafting_runtime>(script);
  // The self-check bridge has a window of 32. Tests read `settled` on it afterwards: one entry per
  // round, holding the tokens the self-check confirmed for that round.
  std::shared_ptr<test::scripted_bridge> own = std::make_shared<test::scripted_bridge>(script, 32);
  node::node_identity requester{test::family_key(0x11)};
  std::vector<std::string> sunk;

  // Hosting on "cpu" by default matches the CPU backend that `peer_bridge` discloses, so a default
  // turn passes the backend check.
  FamilyVerifiedTurn() { host("cpu"); }

  // Replaces the hosting record and the family context under the state lock. Calling it again, as
  // the vulkan case does, swaps both for the turn that follows.
  void host(std::string backend) {
    auto hosting = std::make_shared<hosting_record>();
    hosting->node.runtime = engine;
    hosting->node.engine = node::engine_summary{0, "test", "", std::move(backend)};
    auto inner = f.lock();
    inner->hosting = std::move(hosting);
    inner->family_context = std::make_shared<family_context>(family_context{opened_source(own)});
  }

  // Writes the answer into the fixture's script and into `engine->script`, then rebuilds `own`
  // from the new script. Peers made later by `peer_bridge(script)` also pick up the new answer, so
  // call this before creating them.
  void set_answer(std::string answer) {
    script.answer = answer;
    engine->script.answer = answer;
    own = std::make_shared<test::scripted_bridge>(script, 32);
    f.lock()->family_context = std::make_shared<family_context>(family_context{opened_source(own)});
  }

  // No token limit and an empty cohort. The reply sink appends to `sunk`, and the lease is signed
  // by the test hub for the requester's peer id, so a default turn passes the verifier's
  // admission.
  family_verified_turn turn_to(const test::verifier_peer& v) {
    return family_verified_turn{
        .max_tokens = std::nullopt,
        .state = f.state,
        .profile_id = test::family_profile,
        .messages = {{"user", "What is the capital of France?"}},
        .elected_address = v.address(),
        .elected_peer_id = v.peer_id(),
        .identity = requester,
        .cohort = {},
        .reply_sink = [this](std::string text) { sunk.push_back(std::move(text)); },
        .lease = test::lease_token_for(requester.peer_id())};
  }

  // Gives nullopt when the turn gives up, otherwise the reply as JSON.
  std::optional<json> run(family_verified_turn t) {
    auto reply = f.run(family_verified_chat(std::move(t)));
    if (!reply) return std::nullopt;
    return chat_reply_json(*reply);
  }

  // Keeps only the recorded events whose "event" member equals `name`, in the order they were
  // recorded.
  std::vector<json> events_named(std::string_view name) {
    std::vector<json> out;
    for (auto& e : f.events())
      if (e["event"] == name) out.push_back(std::move(e));
    return out;
  }
};

// ---- turns that give up --------------------------------------------------------

struct give_up_case {
  // Becomes the parameter name in the generated test names.
  const char* name;
  // Alters the fixture or the turn before it runs; this is the only thing that differs between
  // cases.
  std::function<void(FamilyVerifiedTurn&, family_verified_turn&)> setup;
  std::string reason;
  std::optional<std::string> detail;  // absent: the event has none
  // When set, `detail` only has to start the event's detail. The no_lease case uses this, since
  // its transport text goes on past the prefix.
  bool detail_is_prefix = false;
  json step_event = nullptr;  // members of the event recorded just before the give-up
};

class FamilyVerifiedGiveUp : public FamilyVerifiedTurn,
                             public ::testing::WithParamInterface<give_up_case> {};

// Every case must end with no reply, nothing sunk, no family cohort stored, and a last event of
// "family.engage" with engaged "false" for the elected peer.
TEST_P(FamilyVerifiedGiveUp, RecordsItsReasonAndAnswersNothing) {
  const auto& c = GetParam();
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(peer_bridge(script)));
  auto t = turn_to(peer);
  c.setup(*this, t);
  // Read after setup and before the move, so the expected peer is the id the turn actually
  // carried, e.g. "not-a-peer-id" in that case.
  const std::string elected = t.elected_peer_id;

  EXPECT_EQ(run(std::move(t)), std::nullopt);
  EXPECT_TRUE(sunk.empty());
  EXPECT_EQ(f.lock()->family_cohort, std::nullopt);

  auto events = f.events();
  ASSERT_FALSE(events.empty());
  const json& last = events.back();
  EXPECT_EQ(last["event"], "family.engage");
  EXPECT_EQ(last["level"], "info");
  EXPECT_EQ(last["phase"], "chat");
  EXPECT_EQ(last["peer"], elected);
  EXPECT_EQ(last["engaged"], "false");
  EXPECT_EQ(last["reason"], c.reason);
  if (!c.detail) {
    EXPECT_FALSE(last.contains("detail")) << last.dump();
  } else if (c.detail_is_prefix) {
    EXPECT_TRUE(last.value("detail", "").starts_with(*c.detail)) << last.dump();
  } else {
    EXPECT_EQ(last.value("detail", ""), *c.detail);
  }
  // The second-to-last event is compared member by member, so `step_event` only lists the members
  // that matter for that case.
  if (!c.step_event.is_null()) {
    ASSERT_GE(events.size(), 2u);
    const json& step = events[events.size() - 2];
    for (const auto& [key, value] : c.step_event.items())
      EXPECT_EQ(step[key], value) << key << " in " << step.dump();
  }
}

// Same shape as `family_profile` but filled with 'b', so the peer, which serves `family_profile`,
// rejects the offer.
const std::string other_profile = "cvn1:" + std::string(64, 'b');

INSTANTIATE_TEST_SUITE_P(
    Reasons, FamilyVerifiedGiveUp,
    ::testing::Values(
        give_up_case{"no_family_engine",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) {
                       // Without a family context there is no engine to self-check with, which
                       // gives the same reason as not hosting at all.
                       s.f.lock()->family_context.reset();
                     },
                     "elected_no_local_engine", std::nullopt},
        give_up_case{
            "not_hosting",
            [](FamilyVerifiedTurn& s, family_verified_turn&) { s.f.lock()->hosting.reset(); },
            "elected_no_local_engine", std::nullopt},
        give_up_case{
            "tokenize_fails",
            [](FamilyVerifiedTurn& s, family_verified_turn&) {
              // The event detail is this error's display text prefixed with "tokenize: ".
              s.engine->tokenize_error = runtime::runtime_error::http("engine busy");
            },
            "blocked_content_contract",
            "tokenize: " + runtime::display_text(runtime::runtime_error::http("engine busy"))},
        give_up_case{
            "tokenizes_to_nothing",
            [](FamilyVerifiedTurn& s, family_verified_turn&) { s.engine->tokenize_empty = true; },
            "blocked_content_contract", "unrenderable_conversation"},
        // 40000 six-digit ids and their commas: about 280 KB of carrier.
        give_up_case{"carrier_over_frame_limit",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) {
                       s.engine->script.prompt = ids(40000, 123456);
                     },
                     "blocked_content_contract", "carrier_exceeds_frame_limit"},
        give_up_case{"peer_id_not_ed25519",
                     [](FamilyVerifiedTurn&, family_verified_turn& turn) {
                       // Fails the ed25519 peer id check; the detail repeats the id as given.
                       turn.elected_peer_id = "not-a-peer-id";
                     },
                     "peer_id_not_ed25519", "not-a-peer-id"},
        // Only a direct address is dialled: a relay circuit is given up at once.
        give_up_case{"elected_behind_relay_circuit",
                     [](FamilyVerifiedTurn&, family_verified_turn& turn) {
                       turn.elected_address += "/p2p/" + test::family_peer_id(0x33) +
                                               "/p2p-circuit/p2p/" + turn.elected_peer_id;
                     },
                     "dial_failed", std::string(not_direct_address_text)},
        give_up_case{"verifier_serves_another_profile",
                     [](FamilyVerifiedTurn&, family_verified_turn& turn) {
                       // The lease is still issued for `family_profile`; the give-up comes from
                       // the peer rejecting the offered profile.
                       turn.profile_id = other_profile;
                     },
                     "profile_mismatch", "peer rejected the offer: profile_mismatch"},
        // The offer asks for "vulkan" only on the exact text; the peer verifies on the CPU.
        give_up_case{"backend_vulkan_offered",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) { s.host("vulkan"); },
                     "backend_mismatch", "peer rejected the offer: backend_mismatch"},
        give_up_case{"no_lease",
                     [](FamilyVerifiedTurn&, family_verified_turn& turn) { turn.lease.reset(); },
                     "open_refused", "transport failure: ", true},
        give_up_case{
            "draft_fails",
            [](FamilyVerifiedTurn& s, family_verified_turn&) { s.engine->propose_fails_at = 0; },
            "draft_unavailable", std::nullopt, false,
            json{{"event", "chat.family_verified.draft_failed"},
                 {"level", "warn"},
                 {"phase", "draft"}}},
        give_up_case{"selfcheck_engine_fails",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) { s.own->fails_at = 0; },
                     "selfcheck_unavailable", std::nullopt, false,
                     json{{"event", "chat.family_verified.selfcheck_failed"},
                          {"level", "warn"},
                          {"phase", "verify"}}},
        give_up_case{"selfcheck_disagrees",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) {
                       // The self-check accepts 2 of the 8 drafted tokens. The step event reports
                       // window "8", the capped draft size, although `own` was built with 32.
                       s.own->verdicts = {node::window_verdict{2, 'x'}};
                     },
                     "local_selfcheck", std::nullopt, false,
                     json{{"event", "family.engage"},
                          {"reason", "local_selfcheck"},
                          {"window", "8"},
                          {"accepted", "2"}}},
        give_up_case{"detokenize_fails",
                     [](FamilyVerifiedTurn& s, family_verified_turn&) {
                       // The failure happens after the rounds, so its display text is the whole
                       // detail, with no prefix.
                       s.engine->detokenize_error = runtime::runtime_error::http("engine gone");
                     },
                     "detokenize_failed",
                     runtime::display_text(runtime::runtime_error::http("engine gone"))},
        give_up_case{"reply_only_white_space",
                     [](FamilyVerifiedTurn& s,
                        family_verified_turn&) { s.engine->detokenized = " \n\t\u3000 "; },
                     "empty_reply", std::nullopt},
        give_up_case{"max_tokens_zero",
                     [](FamilyVerifiedTurn&, family_verified_turn& turn) { turn.max_tokens = 0; },
                     "no_committed_tokens", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- served turns ----------------------------------------------------------------

TEST_F(FamilyVerifiedTurn, AnswersWithTheTokensTheVerifierCommitted) {
  // Default run: the one elected verifier follows the script and accepts every draft.
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(peer_bridge(script)));
  auto reply = run(turn_to(peer));
  ASSERT_TRUE(reply) << f.log->lines().back();

  EXPECT_EQ((*reply)["content"], script.answer);
  // The scripted model gives one token per character, so the token count equals the answer's
  // length: 21 for "Paris is the capital.".
  EXPECT_EQ((*reply)["completion_tokens"], script.answer.size());
  EXPECT_EQ((*reply)["family_engage"],
            (json{{"cohort", 1}, {"engaged", true}, {"reason", "elected"}}));
  // The mode text shows the first 12 characters of the peer id, then U+2026, after an em dash.
  EXPECT_EQ((*reply)["mode"], "family-verified \u2014 peer " + peer.peer_id().substr(0, 12) +
                                  "\u2026 (slower by design)");
  EXPECT_TRUE((*reply)["elapsed_ms"].is_number_unsigned());
  EXPECT_TRUE((*reply)["tokens_per_second"].is_number_float());
  EXPECT_EQ(sunk, std::vector<std::string>{script.answer});
  // The cohort of 1 is the elected verifier alone, and it is stored in the state only for a served
  // turn.
  EXPECT_EQ(f.lock()->family_cohort, 1u);
  // The self-check's engine confirmed exactly what the rounds committed.
  EXPECT_EQ(concat(own->settled), script.answer_ids());

  // 21 answer tokens: rounds of 8 and a correction, 8 and a correction, then
  // the last 3, after which the model ends.
  const auto engaged = events_named("family.engage");
  ASSERT_EQ(engaged.size(), 1u);
  EXPECT_EQ(engaged[0]["engaged"], "true");
  EXPECT_EQ(engaged[0]["reason"], "elected");
  EXPECT_EQ(engaged[0]["cohort"], "1");
  EXPECT_EQ(engaged[0]["rounds"], "3");
  EXPECT_EQ(engaged[0]["tokens"], "21");
  const auto completed = events_named("chat.family_verified.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["rounds"], "3");
  EXPECT_EQ(completed[0]["completion_tokens"], "21");
  EXPECT_EQ(completed[0]["peer"], peer.peer_id());
}

// One window case: the disclosed window and limit it runs with, and what it expects.
struct window_case {
  const char* name;
  std::uint32_t disclosed;
  std::optional<std::uint32_t> max_tokens;
  std::vector<std::uint32_t> asked;  // the draft size each round asked for
  std::string content;
};

class FamilyVerifiedWindow : public FamilyVerifiedTurn,
                             public ::testing::WithParamInterface<window_case> {};

// Checks the draft size asked in each round against the disclosed window and the remaining token
// limit.
TEST_P(FamilyVerifiedWindow, DraftsWithinTheDisclosedWindowAndTheLimit) {
  const auto& c = GetParam();
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(peer_bridge(script, c.disclosed)));
  auto t = turn_to(peer);
  t.max_tokens = c.max_tokens;
  auto reply = run(std::move(t));
  ASSERT_TRUE(reply) << f.log->lines().back();
  EXPECT_EQ(engine->asked, c.asked);
  EXPECT_EQ((*reply)["content"], c.content);
  EXPECT_EQ((*reply)["completion_tokens"], c.content.size());
}

// With 21 tokens, window 5 commits 6 per round (5 accepted plus a correction): 6, 6, 6, then the
// last 3, which makes four asks of 5. Window 32 is capped at 8, so rounds commit 9, 9, 3. A limit
// of 3 asks for 3, commits 4 and is cut to "Par".
INSTANTIATE_TEST_SUITE_P(
    Windows, FamilyVerifiedWindow,
    ::testing::Values(
        window_case{"disclosed_5", 5, std::nullopt, {5, 5, 5, 5}, "Paris is the capital."},
        window_case{
            "disclosed_32_capped_at_8", 32, std::nullopt, {8, 8, 8}, "Paris is the capital."},
        // 9 committed, then 1 asked; its correction passes the limit and is cut.
        window_case{"limit_10", 8, 10, {8, 1}, "Paris is t"},
        window_case{"limit_3", 8, 3, {3}, "Par"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The cohort lists one valid member and two candidates that must be dropped: one with a malformed
// id, and one reached only through a relay circuit.
TEST_F(FamilyVerifiedTurn, CohortMembersVerifyEveryRoundAndFailedCandidatesAreLeftOut) {
  auto elected_bridge = peer_bridge(script);
  auto member_bridge = peer_bridge(script);
  test::verifier_peer elected(f.runtime.io(), 0x21, opened_source(elected_bridge));
  test::verifier_peer member(f.runtime.io(), 0x22, opened_source(member_bridge));
  auto t = turn_to(elected);
  // A circuit address whose relay hop is the elected peer; because it is not direct, it is given
  // up without dialling.
  const std::string circuit = member.address() + "/p2p/" + elected.peer_id() + "/p2p-circuit";
  t.cohort = {{member.address(), member.peer_id()},
              {member.address(), "bogus"},
              {circuit, test::family_peer_id(0x23)}};

  auto reply = run(std::move(t));
  ASSERT_TRUE(reply) << f.log->lines().back();
  EXPECT_EQ((*reply)["content"], script.answer);
  // Cohort 2 counts the elected verifier and the one member that was kept; the two failed
  // candidates are not counted.
  EXPECT_EQ((*reply)["family_engage"]["cohort"], 2);
  EXPECT_EQ(f.lock()->family_cohort, 2u);
  // The member saw the same three round windows as the elected verifier, so every round went to
  // both.
  EXPECT_EQ(member_bridge->windows, elected_bridge->windows);
  EXPECT_EQ(member_bridge->windows.size(), 3u);

  const auto engage = events_named("family.engage");
  // One give-up event for each dropped candidate, in cohort order, then the final engaged event.
  ASSERT_EQ(engage.size(), 3u);
  EXPECT_EQ(engage[0]["peer"], "bogus");
  EXPECT_EQ(engage[0]["reason"], "peer_id_not_ed25519");
  EXPECT_EQ(engage[1]["peer"], test::family_peer_id(0x23));
  EXPECT_EQ(engage[1]["reason"], "dial_failed");
  EXPECT_EQ(engage[1]["detail"], not_direct_address_text);
  EXPECT_EQ(engage[2]["engaged"], "true");
  EXPECT_EQ(engage[2]["cohort"], "2");
}

// Rounds that stop on a failure after earlier rounds committed tokens: the
// committed text is a cut reply, so the turn gives up with the failure and
// hands nothing to the reply sink (swarm chat answers the turn whole).
TEST_F(FamilyVerifiedTurn, ACohortMemberThatDisagreesAfterACommittedRoundGivesUp) {
  auto member_bridge = peer_bridge(script);
  // Round 2: the member diverges where the elected verifier accepts all.
  member_bridge->verdicts = {std::nullopt, node::window_verdict{8, std::nullopt}};
  test::verifier_peer elected(f.runtime.io(), 0x21, opened_source(peer_bridge(script)));
  test::verifier_peer member(f.runtime.io(), 0x22, opened_source(member_bridge));
  auto t = turn_to(elected);
  t.cohort = {{member.address(), member.peer_id()}};

  EXPECT_EQ(run(std::move(t)), std::nullopt);
  EXPECT_TRUE(sunk.empty());
  EXPECT_EQ(f.lock()->family_cohort, std::nullopt);
  EXPECT_TRUE(events_named("chat.family_verified.completed").empty());
  const auto engage = events_named("family.engage");
  ASSERT_EQ(engage.size(), 2u);
  EXPECT_EQ(engage[0]["peer"], member.peer_id());
  EXPECT_EQ(engage[0]["reason"], "deep_disagreement_recompute");
  EXPECT_EQ(engage[1]["peer"], elected.peer_id());
  EXPECT_EQ(engage[1]["engaged"], "false");
  EXPECT_EQ(engage[1]["reason"], "deep_disagreement_recompute");
  // Round 1 was committed; the uncommitted round left nothing confirmed in
  // the self-check.
  ASSERT_EQ(own->settled.size(), 2u);
  // Round 1 committed 9 tokens: 8 accepted plus the correction.
  EXPECT_EQ(own->settled[0].size(), 9u);
  EXPECT_TRUE(own->settled[1].empty());
}

TEST_F(FamilyVerifiedTurn, AVerifierThatStopsInRoundFiveGivesUpWithItsFailure) {
  // 61 characters, so four rounds of 9 (36 tokens) cannot finish the answer and a fifth round is
  // needed.
  set_answer("The capital of France is Paris, on the Seine, since long ago.");
  auto bridge = peer_bridge(script);
  // Counts from zero, as `fails_at = 0` does for the first round in the give-up cases, so 4 is the
  // fifth round.
  bridge->fails_at = 4;
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(bridge));
  EXPECT_EQ(run(turn_to(peer)), std::nullopt);
  EXPECT_TRUE(sunk.empty());
  // Four rounds were committed before the fifth failed.
  EXPECT_EQ(engine->asked.size(), 5u);
  const auto engage = events_named("family.engage");
  ASSERT_EQ(engage.size(), 1u);
  EXPECT_EQ(engage[0]["engaged"], "false");
  EXPECT_EQ(engage[0]["peer"], peer.peer_id());
  // The verifier's failure in that round gives the reason "io", even though four rounds had
  // already committed tokens.
  EXPECT_EQ(engage[0]["reason"], "io");
}

TEST_F(FamilyVerifiedTurn, ASelfCheckDisagreementAfterACommittedRoundGivesUp) {
  // Round 2's self-check accepts 2 of 8: the turn gives up with
  // "local_selfcheck" although round 1 committed 9 tokens.
  own->verdicts = {std::nullopt, node::window_verdict{2, 'x'}};
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(peer_bridge(script)));
  EXPECT_EQ(run(turn_to(peer)), std::nullopt);
  EXPECT_TRUE(sunk.empty());
  const auto engage = events_named("family.engage");
  ASSERT_EQ(engage.size(), 2u);
  EXPECT_EQ(engage[0]["reason"], "local_selfcheck");
  EXPECT_EQ(engage[1]["engaged"], "false");
  EXPECT_EQ(engage[1]["reason"], "local_selfcheck");
  // Unlike a transport failure, the local self-check give-up carries no detail.
  EXPECT_FALSE(engage[1].contains("detail"));
}

// ---- the carrier size check ------------------------------------------------------

// A prompt whose sizing carrier, as the turn builds it for `sender`, is
// exactly `bytes` long.
ids prompt_of_carrier_bytes(std::size_t bytes, const std::string& profile, const std::string& sender) {
  auto size_of = [&](const ids& prompt) {
    // Every field except the prompt and the sender has a fixed length, so the serialized size
    // depends only on the prompt and the sender.
    session::wire_pin_carrier c;
    c.session_id = "vd-0000000000000000";
    c.protocol_version = "cvn-cooperative-v1";
    c.seq = 1;
    c.round = 0;
    c.profile_id = profile;
    c.generation_params_hash = std::string(64, '0');
    c.prompt_tokens = prompt;
    c.pin_commitment = std::string(64, '0');
    c.nonce = std::string(16, '0');
    c.deadline_ms = 120000;
    c.sender = sender;
    c.signature = std::string(88, '0');
    return session::write_pin_carrier(c).size();
  };
  // Each further one-digit id adds two bytes (a comma and the digit); one
  // two-digit id in place of a one-digit one adds one.
  const std::size_t one = size_of(ids{9});
  if (bytes < one) return {};
  // Example: if one id gives 500 bytes and 505 are wanted, (505-500)/2 = 2 more ids of 9 reach
  // 504. The odd remainder then turns the first id into 10, which makes 505.
  ids prompt(1 + (bytes - one) / 2, 9);
  if ((bytes - one) % 2 != 0) prompt[0] = 10;
  EXPECT_EQ(size_of(prompt), bytes);
  return prompt;
}

// One boundary case: the target carrier size and the reason the turn is expected to give up with.
struct carrier_case {
  const char* name;
  std::size_t bytes;
  std::string reason;  // of the give-up: the size check's, or the next step's
};

class FamilyVerifiedCarrier : public FamilyVerifiedTurn,
                              public ::testing::WithParamInterface<carrier_case> {};

TEST_P(FamilyVerifiedCarrier, MeasuresTheCarrierWithTheHexSender) {
  const auto& c = GetParam();
  // The sender is the 64-digit hex form of the key, 20 characters longer
  // than the base58 installation id.
  const std::string sender = session::sender_id_for_key(requester.public_key());
  // The sizes are computed with this 64-character sender, so a turn that measured with a shorter
  // id would let the over-limit case through.
  ASSERT_EQ(sender.size(), 64u);
  engine->script.prompt = prompt_of_carrier_bytes(c.bytes, test::family_profile, sender);
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(peer_bridge(script)));
  auto t = turn_to(peer);
  // A carrier that passes the check goes on to the session opening, which
  // gives up at once on this peer id.
  t.elected_peer_id = "not-a-peer-id";
  EXPECT_EQ(run(std::move(t)), std::nullopt);
  const auto engage = events_named("family.engage");
  ASSERT_EQ(engage.size(), 1u);
  EXPECT_EQ(engage[0]["reason"], c.reason) << engage[0].dump();
}

// A carrier of exactly the limit passes the size check and stops at the peer id check; one byte
// more is blocked as content.
INSTANTIATE_TEST_SUITE_P(
    Boundary, FamilyVerifiedCarrier,
    ::testing::Values(carrier_case{"exactly_the_frame_limit", session::max_record_bytes,
                                   "peer_id_not_ed25519"},
                      carrier_case{"one_byte_over", session::max_record_bytes + 1,
                                   "blocked_content_contract"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the faults the round loop guards against ----------------------------------

TEST_F(FamilyVerifiedTurn, ARoundThatCommitsNothingEndsTheRounds) {
  auto bridge = peer_bridge(script);
  // Keeps no drafted token and gives no correction, so round 1 commits nothing.
  bridge->verdicts = {node::window_verdict{0, std::nullopt}};
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(bridge));
  EXPECT_EQ(run(turn_to(peer)), std::nullopt);
  // One ask only: a round with nothing committed ends the rounds rather than drafting again.
  EXPECT_EQ(engine->asked.size(), 1u);
  EXPECT_EQ(own->settled, std::vector<ids>{ids{}});
  EXPECT_EQ(f.events().back()["reason"], "no_committed_tokens");
}

TEST_F(FamilyVerifiedTurn, TheSelfCheckFollowsWhatTheVerifierCommitted) {
  // Round 1: the verifier keeps 3 of the 8 drafted tokens and corrects the
  // 4th; the self-check had accepted all 8. Round 2 must be checked after
  // the 4 committed tokens, not after the self-check's own 9.
  auto bridge = peer_bridge(script);
  const ids answer = script.answer_ids();
  // The correction is the script's own 4th token, so the final content still equals the answer;
  // only the round boundaries change.
  bridge->verdicts = {node::window_verdict{3, answer[3]}};
  test::verifier_peer peer(f.runtime.io(), 0x21, opened_source(bridge));
  auto reply = run(turn_to(peer));
  ASSERT_TRUE(reply) << f.log->lines().back();
  EXPECT_EQ((*reply)["content"], script.answer);
  ASSERT_FALSE(own->settled.empty());
  // The self-check settled the verifier's 3 kept tokens plus its correction, not its own 8
  // accepted ones.
  EXPECT_EQ(own->settled[0], ids(answer.begin(), answer.begin() + 4));
}

}  // namespace
}  // namespace cvn::desktop
