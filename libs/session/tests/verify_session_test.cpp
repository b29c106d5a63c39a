/*
 * Tests the rules of a verification session: building one from an open record, admitting a signed
 * draft window, applying a prefix commit, checking a commit's form, expiring a window and
 * validating a pin carrier. Most tests are tables: each case edits one fresh fixture, runs one
 * call and expects a single outcome. Where a case breaks two fields, the expected refusal names
 * the earlier check, so the tables also pin down the order of the checks. verified_round moves a
 * session through admit_window and then sets its result and phase by hand, so that apply_commit
 * and expire_window start from a verified round.
 */
#include "cvn/session/verify_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cvn/testkit/session_fixtures.hpp"

namespace cvn::session {
namespace {

using json = nlohmann::json;
using namespace test;

constexpr std::uint64_t t0 = 1'000'000;  // the wall clock of every case, in Unix ms
// The prefix hash after token 1 is committed onto the empty prefix. It is well formed but is not
// the session's starting prefix, so a proposal naming it as parent reaches the parent check rather
// than a form check.
const std::string hash_one = next_prefix_hash(empty_prefix_hash, std::vector<std::uint32_t>{1}).value();

// A valid open record that every refusal case copies and then breaks. expires_at_ms at the largest
// uint64 value keeps the session from expiring unless a case lowers it.
verify_session_open session_open() {
  return {.params = params_7(),
          .session_id = session_id,
          .profile_id = profile_id,
          .generation_params_hash = params_hash,
          .prefix_hash = std::string(empty_prefix_hash),
          .verifier_installation_id = sender_of(verifier_keys()),
          .batch_window_max = 8,
          .requester_key = requester_keys().verifying(),
          .budget = {8, 600, 4096},
          .expires_at_ms = std::numeric_limits<std::uint64_t>::max(),
          .first_result_seq = 1};
}

// Unwraps the result, so every test that uses it relies on session_open() being accepted.
verify_session open_session() { return new_verify_session(session_open()).value(); }

// A round of nullopt is for refusals made before the frame is parsed, where no round is known.
// Later refusals carry the proposal's round. The prefix defaults to the session's starting prefix,
// which no case here advances before a refusal.
rejection_frame rejected(std::optional<std::uint64_t> round, peer_error_code code,
                         std::string prefix = std::string(empty_prefix_hash)) {
  return {session_id, code, round, std::move(prefix)};
}
// The answer to a frame that is well formed and authentic but out of step with the round chain, as
// opposed to a rejection_frame.
cancel_round_frame cancelled(std::uint64_t round, prefix_mismatch reason) { return {session_id, round, reason}; }

TEST(NewVerifySession, ChecksPrefixDisclosureAndBudgetInOrder) {
  struct refusal {
    const char* name;
    std::function<void(verify_session_open&)> edit;
    std::string text;
  };
  // The first two cases also break a later field: upper_prefix sets the window to 0 and window_0
  // sets max_endpoints to 0. Each expected text still names the earlier check, which proves the
  // order prefix, then disclosure, then budget.
  const std::vector<refusal> cases = {
      {"upper_prefix",
       [](auto& o) {
         // Keeps the 64-character length but makes four characters uppercase, so only the
         // lowercase rule fails; the error text quotes the whole value.
         o.prefix_hash = "E3B0" + o.prefix_hash.substr(4);
         o.batch_window_max = 0;
       },
       "committed prefix hash must be 64 lowercase hex chars: "
       "\"E3B0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""},
      {"window_0",
       [](auto& o) {
         o.batch_window_max = 0;
         o.budget.max_endpoints = 0;
       },
       "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"window_33", [](auto& o) { o.batch_window_max = 33; },
       "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)"},
      {"budget_0", [](auto& o) { o.budget.max_endpoint_seconds = 0; }, "session budget fields must all be >= 1"},
  };
  // Each case edits its own copy, so one case's edit never reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = session_open();
    c.edit(o);
    auto got = new_verify_session(std::move(o));
    ASSERT_FALSE(got);
    EXPECT_EQ(session_error_text(got.error()), c.text);
  }
  // On success the requester's installation id and peer id are both derived from requester_key,
  // and the session starts idle.
  auto s = open_session();
  EXPECT_EQ(s.requester_installation_id, sender_of(requester_keys()));
  EXPECT_EQ(s.requester_peer_id, peer_of(requester_keys()));
  EXPECT_EQ(s.phase, session_phase::idle);
}

// A proposal whose compact JSON is exactly `bytes` long, padded in its
// (signed, otherwise unchecked) proposer id.
json proposal_of_size(std::size_t bytes) {
  // Measures the compact JSON with an empty proposer id, then pads the id with (bytes - base) 'p'
  // characters. Each 'p' adds exactly one byte, since it needs no escaping. bytes must be at least
  // base, because the subtraction is unsigned.
  const auto k = requester_keys();
  const auto base =
      verify_drafts_to_json(draft_window_value(proposal(k, [](auto& p) { p.proposer_id.clear(); }))).size();
  return draft_window_value(proposal(k, [&](auto& p) { p.proposer_id = std::string(bytes - base, 'p'); }));
}

// arrival and now default to t0, and peer defaults to the requester's peer, so most cases change
// only setup and frame.
struct admission_case {
  const char* name;
  std::function<void(verify_session&)> setup;
  std::function<json()> frame;
  window_admission want;
  std::uint64_t arrival = t0;
  std::uint64_t now = t0;
  std::string peer = peer_of(requester_keys());
};

// A signed proposal with `edit` applied before signing.
std::function<json()> signed_with(std::function<void(draft_window_proposal&)> edit) {
  // The proposal is built and signed each time the frame is requested, after the edit, so edited
  // fields still carry a valid signature. An empty edit gives the unchanged default proposal.
  return [edit] {
    return draft_window_value(proposal(requester_keys(), [&](auto& p) {
      if (edit) edit(p);
    }));
  };
}
// A window of n copies of token 3; n = 0 yields an empty window.
std::function<json()> with_tokens(std::size_t n) {
  return signed_with([n](auto& p) { p.window_tokens.assign(n, 3); });
}
const auto no_setup = [](verify_session&) {};

// The default proposal is round 1, seq 2, nonce repeat("1a", 16), and its window deadline lands
// 5000 ms after arrival.
TEST(AdmitWindow, EachCheckInOrder) {
  const auto k = requester_keys();
  const auto stranger = stranger_keys();
  const std::string upper_hex = "A" + std::string(empty_prefix_hash).substr(1);
  const std::string other_hex(64, 'c');
  // Round 1 with deadline = arrival + 5000: with arrival t0 that is t0 + 5000, and with arrival t0
  // - 1 it is t0 + 4999.
  const window_admitted admitted{1, t0 + 5000};
  // Listed in check order. The first five cases fail before a round is read and carry none; all
  // later refusals carry round 1.
  const std::vector<admission_case> cases = {
      {"other_peer", no_setup, signed_with({}), rejected(std::nullopt, peer_error_code::bad_frame), t0, t0,
       peer_of(stranger)},
      {"over_frame_limit", no_setup, [] { return proposal_of_size(262145); },
       rejected(std::nullopt, peer_error_code::payload_too_large)},
      {"at_frame_limit", no_setup, [] { return proposal_of_size(262144); }, admitted},
      {"unreadable", no_setup,
       [] {
         auto v = draft_window_value(proposal(requester_keys()));
         // Without its nonce the frame cannot be read as a proposal, so it is refused as bad_frame
         // with no round.
         v.erase("nonce");
         return v;
       },
       rejected(std::nullopt, peer_error_code::bad_frame)},
      {"not_an_object", no_setup, [] { return json::array(); }, rejected(std::nullopt, peer_error_code::bad_frame)},
      {"protocol", no_setup, signed_with([](auto& p) { p.protocol_version = "cvn-cooperative-v2"; }),
       rejected(1, peer_error_code::bad_frame)},
      {"parent_form", no_setup, signed_with([&](auto& p) { p.parent_prefix_hash = upper_hex; }),
       rejected(1, peer_error_code::bad_frame)},
      {"params_form", no_setup, signed_with([](auto& p) { p.generation_params_hash.pop_back(); }),
       rejected(1, peer_error_code::bad_frame)},
      {"profile_form", no_setup, signed_with([](auto& p) { p.profile_id = "cvn2" + p.profile_id.substr(4); }),
       rejected(1, peer_error_code::bad_frame)},
      {"bad_signature", no_setup,
       [] {
         auto v = draft_window_value(proposal(requester_keys()));
         // Changing seq after signing leaves a readable frame whose signature no longer matches.
         v["seq"] = 9;
         return v;
       },
       rejected(1, peer_error_code::bad_frame)},
      {"signed_by_stranger", no_setup, [&] { return draft_window_value(proposal(stranger)); },
       rejected(1, peer_error_code::bad_frame)},
      {"other_session", no_setup, signed_with([](auto& p) { p.session_id = "vd-x"; }),
       rejected(1, peer_error_code::bad_frame)},
      {"other_params", no_setup, signed_with([&](auto& p) { p.generation_params_hash = other_hex; }),
       rejected(1, peer_error_code::bad_frame)},
      {"failed_session", [](auto& s) { s.failure_reason = "commit_mismatch"; }, signed_with({}),
       rejected(1, peer_error_code::cancelled_by_peer)},
      {"expired", [](auto& s) { s.expires_at_ms = t0; }, signed_with({}), rejected(1, peer_error_code::expired_token)},
      {"seq_not_above_pin",
       [&](auto& s) {
         // Pins the sender's last seq at 2, the same seq the proposal uses. A seq equal to the pin
         // counts as a replay, so seq must rise strictly.
         apply_session_snapshot(s, {.sender_seqs = {{sender_of(k), 2}}});
       },
       signed_with({}), rejected(1, peer_error_code::replayed_request)},
      {"pin_nonce", [](auto& s) { apply_session_snapshot(s, {.nonces = {repeat("1a", 16)}}); }, signed_with({}),
       rejected(1, peer_error_code::replayed_request)},
      {"other_profile", no_setup, signed_with([](auto& p) { p.profile_id = "cvn1:" + std::string(64, 'f'); }),
       rejected(1, peer_error_code::profile_mismatch)},
      {"round_0", no_setup, signed_with([](auto& p) { p.round = 0; }), cancelled(0, prefix_mismatch::round_mismatch)},
      {"round_already_admitted", [](auto& s) { s.last_admitted_round = 1; }, signed_with({}),
       cancelled(1, prefix_mismatch::round_mismatch)},
      {"other_parent", no_setup, signed_with([&](auto& p) { p.parent_prefix_hash = hash_one; }),
       cancelled(1, prefix_mismatch::parent_mismatch)},
      {"second_window_other_nonce",
       [](auto& s) {
         s.window = open_window{"other", "", {}, {}};
         s.window_deadline_ms = t0 + 1;
         s.phase = session_phase::admitted;
       },
       signed_with({}), rejected(1, peer_error_code::bad_frame)},
      {"second_window_same_nonce",
       [](auto& s) {
         s.window = open_window{repeat("1a", 16), "", {}, {}};
         s.window_deadline_ms = t0 + 1;
         s.phase = session_phase::admitted;
       },
       signed_with({}), rejected(1, peer_error_code::replayed_request)},
      {"longer_than_disclosed", [](auto& s) { s.batch_window_max = 2; }, with_tokens(3),
       rejected(1, peer_error_code::payload_too_large)},
      {"longer_than_cap", [](auto& s) { s.batch_window_max = 32; }, with_tokens(33),
       rejected(1, peer_error_code::payload_too_large)},
      {"empty_window", no_setup, with_tokens(0), admitted},
      {"tokens_over_budget",
       [](auto& s) {
         // The window cap is raised so the window-length check passes. 90 committed + 11 new = 101
         // > 100 is overloaded, while 90 + 10 = 100 is admitted.
         s.batch_window_max = 32;
         s.budget.max_output_tokens = 100;
         s.committed_tokens = 90;
       },
       with_tokens(11), rejected(1, peer_error_code::overloaded)},
      {"tokens_at_budget",
       [](auto& s) {
         s.batch_window_max = 32;
         s.budget.max_output_tokens = 100;
         s.committed_tokens = 90;
       },
       with_tokens(10), admitted},
      {"time_over_budget", [](auto& s) { s.budget.max_endpoint_seconds = 10; },
       signed_with([](auto& p) { p.deadline_ms = 9751; }), rejected(1, peer_error_code::overloaded)},
      {"time_at_budget", [](auto& s) { s.budget.max_endpoint_seconds = 10; },
       signed_with([](auto& p) { p.deadline_ms = 9750; }), window_admitted{1, t0 + 9750}},
      {"time_budget_counts_spent",
       [](auto& s) {
         s.budget.max_endpoint_seconds = 10;
         // One spent millisecond makes the 9750 ms deadline fail too, so time already spent counts
         // against the budget.
         s.spent_ms = 1;
       },
       signed_with([](auto& p) { p.deadline_ms = 9750; }), rejected(1, peer_error_code::overloaded)},
      {"deadline_0_is_1000", no_setup, signed_with([](auto& p) { p.deadline_ms = 0; }), window_admitted{1, t0 + 1000}},
      {"deadline_500000_is_120000", no_setup, signed_with([](auto& p) { p.deadline_ms = 500000; }),
       window_admitted{1, t0 + 120000}},
      {"deadline_passed", no_setup, signed_with({}), rejected(1, peer_error_code::deadline_exceeded), t0 - 5000, t0},
      {"deadline_ahead", no_setup, signed_with({}), window_admitted{1, t0 + 4999}, t0 - 1, t0},
      {"admitted", no_setup, signed_with({}), admitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_session();
    c.setup(s);
    // A refusal must leave the phase as it was, including the admitted phase of the second_window
    // cases.
    const auto phase_before = s.phase;
    const auto got = admit_window(s, c.frame(), c.arrival, c.now, c.peer);
    EXPECT_EQ(got, c.want);
    if (std::holds_alternative<window_admitted>(got)) {
      EXPECT_EQ(s.phase, session_phase::admitted);
      ASSERT_TRUE(s.window);
      EXPECT_EQ(s.last_admitted_round, 1u);
      // Admission records the nonce and raises the sender's seq pin, and these are what later
      // replay checks compare against.
      EXPECT_TRUE(s.seen_nonces.contains(repeat("1a", 16)));
      EXPECT_EQ(s.last_seq_by_sender.at(sender_of(k)), 2u);
    } else {
      EXPECT_EQ(s.phase, phase_before);
    }
  }
}

// A profile mismatch sets failure_reason and counts one mismatch against the sender. Even a fresh
// frame (new nonce, seq 3) is then refused as cancelled_by_peer, the same answer the
// failed_session case gets.
TEST(AdmitWindow, AProfileMismatchFailsTheSessionForGood) {
  auto s = open_session();
  const auto got = admit_window(s, signed_with([](auto& p) { p.profile_id = "cvn1:" + std::string(64, 'f'); })(), t0,
                                t0, peer_of(requester_keys()));
  EXPECT_EQ(got, window_admission(rejected(1, peer_error_code::profile_mismatch)));
  EXPECT_EQ(s.failure_reason, "profile_mismatch");
  EXPECT_EQ(s.mismatches_by_sender.at(sender_of(requester_keys())), 1u);
  EXPECT_EQ(admit_window(s, signed_with([](auto& p) {
                           p.nonce = repeat("2b", 16);
                           p.seq = 3;
                         })(),
                         t0, t0, peer_of(requester_keys())),
            window_admission(rejected(1, peer_error_code::cancelled_by_peer)));
}

// A session with round 1 admitted ({5, 6, 7}) and verified: two tokens
// accepted and the correction 9.
struct verified_round {
  verify_session s = open_session();
  draft_window_proposal p = proposal(requester_keys());
  verify_drafts_result r;
  wire_prefix_commit commit;

  // The result is placed straight into the window and the phase set to verified, with no
  // verification step run. The commit then names the parent, the tokens {5, 6, 9} and the result's
  // new prefix hash.
  verified_round() {
    EXPECT_TRUE(std::holds_alternative<window_admitted>(
        admit_window(s, draft_window_value(p), t0, t0, peer_of(requester_keys()))));
    r = result_for(p, 2, 9, verifier_keys());
    s.window->result = r;
    s.phase = session_phase::verified;
    commit = {session_id,        1,          p.parent_prefix_hash, {5, 6, 9},
              r.new_prefix_hash, profile_id, params_hash,          sender_of(requester_keys())};
  }
};

TEST(ApplyCommit, EachCheckInOrder) {
  struct commit_case {
    const char* name;
    std::function<void(verified_round&)> edit;  // changes the session or the commit
    commit_outcome want;
  };
  const std::string other_hex(64, 'c');
  // Each case breaks one check of apply_commit, in the order the checks run, on a session freshly
  // verified at round 1.
  const std::vector<commit_case> cases = {
      {"applies", [](auto&) {}, commit_applied{1}},
      {"failed_session", [](auto& v) { v.s.failure_reason = "commit_mismatch"; },
       rejected(1, peer_error_code::cancelled_by_peer)},
      {"other_session", [](auto& v) { v.commit.session_id = "vd-x"; }, rejected(1, peer_error_code::bad_frame)},
      {"other_params", [&](auto& v) { v.commit.generation_params_hash = other_hex; },
       rejected(1, peer_error_code::bad_frame)},
      {"other_sender", [](auto& v) { v.commit.sender = sender_of(stranger_keys()); },
       rejected(1, peer_error_code::bad_frame)},
      {"other_profile", [](auto& v) { v.commit.profile_id = "cvn1:" + std::string(64, 'f'); },
       rejected(1, peer_error_code::profile_mismatch)},
      {"round_0", [](auto& v) { v.commit.round = 0; }, cancelled(0, prefix_mismatch::round_mismatch)},
      {"no_window_old_round", [](auto& v) { clear_window(v.s); }, cancelled(1, prefix_mismatch::round_mismatch)},
      {"other_parent", [&](auto& v) { v.commit.previous_prefix_hash = other_hex; },
       cancelled(1, prefix_mismatch::parent_mismatch)},
      {"other_tokens",
       [](auto& v) {
         // Dropping the correction 9 makes the token list disagree with the verified result.
         v.commit.accepted_token_ids = {5, 6};
       },
       cancelled(1, prefix_mismatch::commit_mismatch)},
      {"unverified_window", [](auto& v) { v.s.window->result.reset(); },
       cancelled(1, prefix_mismatch::commit_mismatch)},
      {"result_off_the_chain",
       [&](auto& v) {
         // The stored result and the commit agree on the new hash, yet the commit is refused.
         // Agreement alone is not enough: the hash must also follow from the parent and the
         // tokens.
         v.s.window->result->new_prefix_hash = other_hex;
         v.commit.new_prefix_hash = other_hex;
       },
       cancelled(1, prefix_mismatch::commit_mismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verified_round v;
    c.edit(v);
    EXPECT_EQ(apply_commit(v.s, v.commit), c.want);
  }
}

// Each edit breaks one field by a single step: a 63-character profile hash, uppercase hex, 65
// characters, or an empty hash.
TEST(CheckPrefixCommitForm, NeedsAProfileIdAndThreeHashes) {
  verified_round v;
  EXPECT_TRUE(check_prefix_commit_form(v.commit));
  const std::string upper(64, 'A');
  for (const auto& [name, edit] : std::vector<std::pair<const char*, std::function<void(wire_prefix_commit&)>>>{
           {"profile", [](auto& c) { c.profile_id = "cvn1:" + std::string(63, 'a'); }},
           {"previous", [&](auto& c) { c.previous_prefix_hash = upper; }},
           {"new", [](auto& c) { c.new_prefix_hash += "0"; }},
           {"params", [](auto& c) { c.generation_params_hash.clear(); }},
       }) {
    SCOPED_TRACE(name);
    auto c = v.commit;
    edit(c);
    EXPECT_FALSE(check_prefix_commit_form(c));
  }
}

TEST(ApplyCommit, CommitsTheRoundAndTellsARepeatFromAConflict) {
  verified_round v;
  ASSERT_EQ(apply_commit(v.s, v.commit), commit_outcome(commit_applied{1}));
  // A commit advances the prefix to the verified hash and counts all three committed ids (two
  // accepted plus the correction). It also closes the window.
  EXPECT_EQ(v.s.prefix_hash, v.r.new_prefix_hash);
  EXPECT_EQ(v.s.committed_tokens, 3u);
  EXPECT_EQ(v.s.last_committed_round, 1u);
  EXPECT_EQ(v.s.phase, session_phase::committed);
  EXPECT_FALSE(v.s.window);

  // The same commit again is a harmless duplicate. The same round with another hash is a
  // round_mismatch that does not fail the session.
  EXPECT_EQ(apply_commit(v.s, v.commit), commit_outcome(commit_duplicate{}));
  auto conflicting = v.commit;
  conflicting.new_prefix_hash = std::string(64, 'c');
  EXPECT_EQ(apply_commit(v.s, conflicting), commit_outcome(cancelled(1, prefix_mismatch::round_mismatch)));
  EXPECT_FALSE(v.s.failure_reason);
}

TEST(ApplyCommit, ASecondMismatchFailsTheSession) {
  verified_round v;
  auto wrong = v.commit;
  wrong.accepted_token_ids = {5};
  // A first commit mismatch drops the window and returns to idle without failing the session.
  EXPECT_EQ(apply_commit(v.s, wrong), commit_outcome(cancelled(1, prefix_mismatch::commit_mismatch)));
  EXPECT_FALSE(v.s.window);
  EXPECT_EQ(v.s.phase, session_phase::idle);
  EXPECT_FALSE(v.s.failure_reason);

  // Round 2 on the same prefix, verified, and committed wrong again.
  const auto k = requester_keys();
  // Round 2 needs a fresh nonce and a seq above the pinned 2.
  const auto p2 = proposal(k, [](auto& p) {
    p.round = 2;
    p.seq = 3;
    p.nonce = repeat("2b", 16);
  });
  // Admitted on the same prefix, because round 1 was never committed.
  ASSERT_EQ(admit_window(v.s, draft_window_value(p2), t0, t0, peer_of(k)),
            window_admission(window_admitted{2, t0 + 5000}));
  v.s.window->result = result_for(p2, 3, std::nullopt, verifier_keys());
  wrong.round = 2;
  EXPECT_EQ(apply_commit(v.s, wrong), commit_outcome(cancelled(2, prefix_mismatch::commit_mismatch)));
  // The second mismatch fails the session. After that, even the originally correct commit for
  // round 1 is refused as cancelled_by_peer.
  EXPECT_EQ(v.s.failure_reason, "commit_mismatch");
  EXPECT_EQ(apply_commit(v.s, v.commit), commit_outcome(rejected(1, peer_error_code::cancelled_by_peer)));
}

TEST(ApplyCommit, RemembersTheNewest1024Rounds) {
  auto s = open_session();
  const auto sender = sender_of(requester_keys());
  std::vector<wire_prefix_commit> commits;
  // Commits committed_round_memory + 1 rounds, one more than are remembered.
  for (std::uint64_t round = 1; round <= committed_round_memory + 1; ++round) {
    // Stage a verified window of one token straight into the record.
    const std::vector<std::uint32_t> tokens = {static_cast<std::uint32_t>(round)};
    verify_drafts_result r;
    r.accepted_prefix_len = 1;
    // Chains each round's hash from the current prefix so the chain check passes. The window,
    // round and phase are then set by hand instead of going through admit_window.
    r.new_prefix_hash = next_prefix_hash(s.prefix_hash, tokens).value();
    s.window = open_window{"n", s.prefix_hash, tokens, r};
    s.window_round = round;
    s.last_admitted_round = round;
    s.phase = session_phase::verified;
    commits.push_back({session_id, round, s.prefix_hash, tokens, r.new_prefix_hash, profile_id, params_hash, sender});
    ASSERT_EQ(apply_commit(s, commits.back()), commit_outcome(commit_applied{round}));
  }
  EXPECT_EQ(s.committed_rounds.size(), committed_round_memory);
  // Round 1 has been forgotten, so its replay is now a round_mismatch. Round 2, the oldest one
  // remembered, is still recognised as a duplicate.
  EXPECT_EQ(apply_commit(s, commits[0]), commit_outcome(cancelled(1, prefix_mismatch::round_mismatch)));
  EXPECT_EQ(apply_commit(s, commits[1]), commit_outcome(commit_duplicate{}));
  EXPECT_EQ(apply_commit(s, commits.back()), commit_outcome(commit_duplicate{}));
}

TEST(ExpireWindow, DropsAWindow250MsAfterItsDeadline) {
  verified_round v;
  const auto deadline = v.s.window_deadline_ms;
  // Returns true only when it drops a window: at 249 ms past the deadline the window stays, at 250
  // ms it goes and the phase becomes idle. A later call finds nothing and returns false.
  EXPECT_FALSE(expire_window(v.s, deadline + 249));
  EXPECT_TRUE(v.s.window);
  EXPECT_TRUE(expire_window(v.s, deadline + 250));
  EXPECT_FALSE(v.s.window);
  EXPECT_EQ(v.s.phase, session_phase::idle);
  EXPECT_FALSE(expire_window(v.s, deadline + 1000));

  // A later window's admission expires the stale one on the way.
  verified_round w;
  const auto p2 = proposal(requester_keys(), [](auto& p) {
    p.round = 2;
    p.seq = 3;
    p.nonce = repeat("2b", 16);
  });
  // w still holds its open round-1 window at this moment. Admission at deadline + 250 first
  // expires that window, then admits round 2 with a new deadline of arrival + 5000.
  EXPECT_EQ(admit_window(w.s, draft_window_value(p2), deadline + 250, deadline + 250, peer_of(requester_keys())),
            window_admission(window_admitted{2, deadline + 250 + 5000}));
}

// before_signing edits fields before the signature is made, after_signing edits them afterwards,
// and check edits the validator's context instead of the carrier.
struct pin_case {
  const char* name;
  std::function<void(wire_pin_carrier&)> before_signing;
  std::function<void(wire_pin_carrier&)> after_signing;
  std::function<void(pin_carrier_check&)> check;
  pin_carrier_refusal want;
};

// Form and authentication refusals come as pin_carrier_code, refusals of content as
// session_reject_reason, and a late carrier as pin_carrier_expired.
TEST(ValidatePinCarrier, EachCheckInOrder) {
  const auto k = requester_keys();
  const std::string stranger_peer = peer_of(stranger_keys());
  const auto none = [](auto&) {};
  const std::string upper(64, 'A');
  const std::string other_hex(64, 'c');
  const std::vector<pin_case> cases = {
      {"protocol",
       [](auto& c) {
         // Also sets round 1, yet the protocol version is reported first. The next cases repeat
         // this pattern: each adds the fault of the case after it.
         c.protocol_version = "x";
         c.round = 1;
       },
       none, none, pin_carrier_code::protocol_version},
      {"round_1",
       [](auto& c) {
         c.round = 1;
         c.seq = 0;
       },
       none, none, pin_carrier_code::round_not_session_open},
      {"seq_0",
       [](auto& c) {
         c.seq = 0;
         c.prompt_tokens.clear();
       },
       none, none, pin_carrier_code::seq_baseline},
      {"no_tokens", [](auto& c) { c.prompt_tokens.clear(); }, none, none, pin_carrier_code::empty_prompt_tokens},
      {"params_form",
       [&](auto& c) {
         // An uppercase params hash is reported before the commitment, which is broken the same
         // way.
         c.generation_params_hash = upper;
         c.pin_commitment = upper;
       },
       none, none, pin_carrier_code::params_hash_form},
      {"commitment_form", [&](auto& c) { c.pin_commitment = upper; }, none, none, pin_carrier_code::commitment_form},
      {"key_not_the_stream_peer", none, none, [&](auto& ch) { ch.peer_id = stranger_peer; },
       pin_carrier_code::sender_not_authenticated_peer},
      {"bad_signature", none, [](auto& c) { c.deadline_ms += 1; }, none, pin_carrier_code::bad_signature},
      {"upper_case_sender",
       [](auto& c) {
         // The sender is altered before signing, yet it is still refused as bad_signature.
         c.sender[0] = static_cast<char>(std::toupper(c.sender[0]));
         c.sender[1] = 'B';
       },
       none, none, pin_carrier_code::bad_signature},
      {"carriage_refused", [](auto& c) { c.profile_id = "x"; }, none, [](auto& ch) { ch.carriage_refused = true; },
       session_reject_reason::content_carriage_refused},
      {"other_profile", [](auto& c) { c.profile_id = "x"; }, none, none, session_reject_reason::profile_mismatch},
      {"other_params", [&](auto& c) { c.generation_params_hash = other_hex; }, none, none,
       session_reject_reason::params_mismatch},
      {"wrong_commitment", [&](auto& c) { c.pin_commitment = other_hex; }, none, none,
       session_reject_reason::pin_mismatch},
      {"over_token_limit", none, none, [](auto& ch) { ch.prompt_token_limit = 1; },
       session_reject_reason::budget_infeasible},
      {"expired", none, none, [](auto& ch) { ch.now_ms = ch.arrival_ms + 30000; }, pin_carrier_expired{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto carrier = pin_carrier(k);
    c.before_signing(carrier);
    // Signs after before_signing, so only an after_signing edit can break the signature.
    carrier.signature = sign_pin_carrier(carrier, k).value();
    c.after_signing(carrier);
    const auto key = k.verifying();
    const std::string peer = peer_of(k);
    // Defaults: carriage not refused, no prompt-token limit, and arrival and now both t0.
    pin_carrier_check check{peer, key, profile_id, params_hash, false, std::nullopt, t0, t0};
    c.check(check);
    auto got = validate_pin_carrier(carrier, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(ValidatePinCarrier, AdmitsTheCarrierWithItsDeadline) {
  const auto k = requester_keys();
  const auto carrier = pin_carrier(k);
  const auto key = k.verifying();
  const std::string peer = peer_of(k);
  // A limit of 2 equal to the two prompt tokens is accepted, and now at arrival + 29999 is still
  // in time.
  auto got = validate_pin_carrier(carrier, {peer, key, profile_id, params_hash, false, 2, t0, t0 + 29999});
  ASSERT_TRUE(got);
  // The pinned prompt's deadline is arrival + 30000.
  EXPECT_EQ(*got, (pinned_prompt{session_id, {1, 2}, carrier.nonce, carrier.sender, 1, t0 + 30000}));
}

}  // namespace
}  // namespace cvn::session
