/*
 * Exercises the requester side of cooperative draft verification. open_cooperative_session sends
 * optional lease and pin carriers, then an offer, and checks the verifier's answer;
 * run_verify_round proposes token windows and checks the signed results. The RequesterSession
 * fixture joins the client to a scripted verifier through an in-memory duplex. Each helper spawns
 * the client coroutine, plays the verifier with run_coro on the same io_context, then runs until
 * the client's result is stored. Rounds share state in cooperative_session (next sequence number,
 * committed tokens, prefix hash, verify times), so tests chain rounds to check numbering and
 * commits.
 */
#include "cvn/node/verifydrafts_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cvn/session/prefix_chain.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/session_fixtures.hpp"
#include "verifydrafts_fakes.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ids = std::vector<std::uint32_t>;
using testkit::run_coro;
using testkit::store_result;
namespace st = session::test;

// Peer ids derived from the test keys. The client end is labelled with the verifier's peer and the
// verifier end with the requester's, so each side sees the other as its remote.
const transport::peer_id verifydrafts_client_requester_peer = transport::peer_id::from_ed25519_key(st::requester_keys().public_key());
const transport::peer_id verifydrafts_client_verifier_peer = transport::peer_id::from_ed25519_key(st::verifier_keys().public_key());

using open_result = result<cooperative_session, cooperative_open_error>;
using round_result = result<round_outcome, round_error>;

// The accept a well-behaved verifier gives the offer `o`.
json accept_of(const json& o) {
  // Echoes the offer's session id, protocol version, preset and budget, and discloses a cpu engine
  // with batch verify and a window of 4. This is why the rounds test sees its window limit as 4.
  auto offer = session::read_session_offer(o).value();
  return session::session_accept_value(
      {offer.session_id, offer.protocol_version, offer.preset, offer.budget, {engine_backend::cpu, true, 4}});
}

// The requester (the code under test) on one end of a duplex; the test plays
// a scripted verifier on the other.
class RequesterSession : public ::testing::Test {
 protected:
  // The memory telemetry pairs a recorder handed to the client with a log the tests read events
  // from.
  RequesterSession() {
    auto [recorder, log] = telemetry::new_memory_telemetry();
    telemetry_ = recorder;
    log_ = log;
    auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
    client_end_.emplace(std::move(a), verifydrafts_client_verifier_peer);
    verifier_.emplace(std::move(b), verifydrafts_client_requester_peer);
  }

  // The budget is two endpoints, 60 endpoint seconds and 100 output tokens, which is why an accept
  // claiming 101 tokens counts as inflated. The default sampling parameters are integral.
  static open_params params() {
    return {.sampling = st::params_7(),
            .profile_id = st::profile_id,
            .round_timeout = 2s,
            .io_timeout = 2s,
            .budget = {2, 60, 100},
            .verifier_key = st::verifier_keys().verifying(),
            .deadline_ms = 5000};
  }

  // Opens with `p`; the verifier collects the frames up to the offer and
  // answers it with `answer` (nothing when it gives nothing).
  open_result open(open_params p, const std::function<std::optional<json>(const json&)>& answer) {
    std::optional<open_result> out;
    asio::co_spawn(ioc_,
                   store_result(open_cooperative_session(std::move(p), std::move(*client_end_), telemetry_,
                                                         node_identity(st::requester_keys())),
                                &out),
                   [](std::exception_ptr e) {
                     // Rethrowing makes a thrown client error escape the io_context run instead of
                     // leaving out empty.
                     if (e) std::rethrow_exception(e);
                   });
    // The client end was moved into the coroutine, so the optional is cleared and a later open
    // needs a fresh duplex.
    client_end_.reset();
    opening_.clear();
    for (;;) {
      auto frame = run_coro(ioc_, verifier_->recv_json_frame(5s));
      // The verifier reads frames until the one with a budget member, which is the offer. It
      // answers that frame, or stays silent when answer returns nothing.
      if (!frame) break;  // the requester gave up and dropped the stream
      opening_.push_back(*frame);
      if (frame->contains("budget")) {
        if (auto a = answer(*frame)) {
          EXPECT_TRUE(run_coro(ioc_, verifier_->send_json_frame(*a, 1s)));
        }
        break;
      }
    }
    // Runs the context until the client stores its open result after seeing the answer.
    EXPECT_TRUE(testkit::run_until(ioc_, [&] { return out.has_value(); }));
    return std::move(*out);
  }

  cooperative_session open_plain() {
    auto opened = open(params(), [](const json& o) { return accept_of(o); });
    // Throws so that a test needing an open session fails loudly when opening fails.
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }

  // One round: the verifier reads the proposal and answers with what
  // `answer` returns for it (nothing: it stays silent).
  round_result round(cooperative_session& cs, ids window,
                     const std::function<std::vector<json>(const session::draft_window_proposal&)>& answer) {
    std::optional<round_result> out;
    asio::co_spawn(ioc_, store_result(run_verify_round(cs, telemetry_, std::move(window)), &out),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    // Waits 500ms for a proposal. When a window is refused locally or the session is torn down, no
    // frame arrives and nothing is answered.
    auto frame = run_coro(ioc_, verifier_->recv_json_frame(500ms));
    if (frame) {
      auto p = session::read_draft_window(*frame);
      EXPECT_TRUE(p);
      proposals_.push_back(*p);
      for (const auto& reply : answer(*p)) {
        EXPECT_TRUE(run_coro(ioc_, verifier_->send_json_frame(reply, 1s)));
      }
    }
    EXPECT_TRUE(testkit::run_until(ioc_, [&] { return out.has_value(); }));
    return std::move(*out);
  }

  // The verifier's signed result accepting `accepted` tokens of `p`.
  json result_for(const session::draft_window_proposal& p, std::uint32_t accepted, std::optional<std::uint32_t> c,
                  const std::function<void(session::verify_drafts_result&)>& edit = {}) {
    // Every result gets the next value of result_seq_ as its seq, and edit may then change any
    // field of it.
    return session::verify_result_value(st::result_for(p, accepted, c, st::verifier_keys(), [&](auto& r) {
      r.seq = ++result_seq_;
      if (edit) edit(r);
    }));
  }

  json next_verifier_frame() {
    auto got = run_coro(ioc_, verifier_->recv_json_frame(2s));
    EXPECT_TRUE(got);
    // Returns null json when no frame arrives, after the expectation records the failure.
    return got ? *got : json();
  }

  asio::io_context ioc_;
  std::shared_ptr<telemetry::telemetry> telemetry_;
  std::shared_ptr<telemetry::memory_log> log_;
  std::optional<transport::peer_session> client_end_;
  std::optional<transport::peer_session> verifier_;
  std::vector<json> opening_;
  std::vector<session::draft_window_proposal> proposals_;
  std::uint64_t result_seq_ = 0;
};

// ---- opening --------------------------------------------------------------------------

TEST_F(RequesterSession, SendsItsCarriersBeforeTheOfferAndNumbersTheFirstWindowAfterThem) {
  auto p = params();
  p.lease = "payload.signature";
  p.pin_prompt = ids{1, 2, 3};
  auto opened = open(p, [](const json& o) { return accept_of(o); });
  ASSERT_TRUE(opened) << opened.error().text;
  // The lease carrier, the signed pin carrier (seq 1, round 0) and the offer come in that order.
  // The offer's session id is 35 characters long.
  ASSERT_EQ(opening_.size(), 3u);
  EXPECT_EQ(opening_[0], (json{{"lease", "payload.signature"}}));
  auto pin = session::read_pin_carrier(opening_[1]);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->seq, 1u);
  EXPECT_EQ(pin->round, 0u);
  EXPECT_EQ(pin->session_id, opened->session_id);
  EXPECT_EQ(pin->pin_commitment, session::compute_pin_commitment(ids{1, 2, 3}));
  EXPECT_TRUE(session::verify_pin_carrier_signature(*pin, st::requester_keys().verifying()));
  EXPECT_EQ(opening_[2]["session_id"], opened->session_id);
  EXPECT_EQ(opened->session_id.size(), 35u);

  (void)round(*opened, {4}, [&](const auto& w) { return std::vector<json>{result_for(w, 1, 2)}; });
  EXPECT_EQ(proposals_.back().seq, 2u);
  EXPECT_EQ(proposals_.back().round, 1u);
}

TEST_F(RequesterSession, WithoutCarriersTheOfferIsTheFirstFrame) {
  auto cs = open_plain();
  ASSERT_EQ(opening_.size(), 1u);
  (void)round(cs, {4}, [&](const auto& w) { return std::vector<json>{result_for(w, 1, 2)}; });
  // With no carriers the offer is the only opening frame, and the first window gets seq 1.
  EXPECT_EQ(proposals_.back().seq, 1u);
}

TEST_F(RequesterSession, RefusesAnAnswerThatDoesNotFitTheOffer) {
  struct answer_case {
    const char* name;
    std::function<json(json)> answer;  // from the well-behaved accept
    std::optional<open_errc> want;
    std::string text;
  };
  // set replaces a top-level member of the accept, engine_set replaces a member of its engine
  // object, and reject ignores the accept and builds a reject frame.
  const auto set = [](std::string member, json value) {
    return [member, value](json a) {
      a[member] = value;
      return a;
    };
  };
  const auto engine_set = [](std::string member, json value) {
    return [member, value](json a) {
      a["engine"][member] = value;
      return a;
    };
  };
  const auto reject = [](const char* id, const char* reason) {
    return [id, reason](json) {
      return json{{"protocol_version", "cvn-cooperative-v1"}, {"reason", reason}, {"session_id", id}};
    };
  };
  // Echo mismatches, and a batch window outside 1 to 32, are invalid accepts. Budget members may
  // shrink but not grow: 101 is more than the 100 offered. Turning off batch verify, or naming
  // another backend, makes the verifier ineligible. An accept that also carries a reason still
  // opens. A well-formed reject is honoured even with another session id, while an uppercase
  // reason fails the reject schema.
  const std::vector<answer_case> cases = {
      {"session_echo", set("session_id", "vd-other"), open_errc::invalid_accept, "session_id echo mismatch"},
      {"preset_echo", set("preset", "fast"), open_errc::invalid_accept, "preset echo mismatch"},
      {"window_0", engine_set("batch_window_max", 0), open_errc::invalid_accept, "invalid engine disclosure"},
      {"window_33", engine_set("batch_window_max", 33), open_errc::invalid_accept, "invalid engine disclosure"},
      {"window_32", engine_set("batch_window_max", 32), std::nullopt, ""},
      {"more_tokens_than_offered",
       [](json a) {
         a["budget"]["max_output_tokens"] = 101;
         return a;
       },
       open_errc::invalid_accept, "budget inflated: max_output_tokens"},
      {"less_of_everything",
       [](json a) {
         a["budget"] = json{{"max_endpoints", 1}, {"max_endpoint_seconds", 59}, {"max_output_tokens", 99}};
         return a;
       },
       std::nullopt, ""},
      {"no_batch_verify", engine_set("batch_verify", false), open_errc::verifier_ineligible, ""},
      {"other_backend", engine_set("backend", "vulkan"), open_errc::verifier_ineligible, ""},
      {"accept_and_reason", set("reason", "pin_mismatch"), std::nullopt, ""},
      {"reject_of_another_session", reject("vd-other", "pin_mismatch"), open_errc::rejected, "pin_mismatch"},
      {"reject_unreadable", reject("vd-other", "PIN_MISMATCH"), open_errc::protocol, "reject schema"},
      {"accept_unreadable",
       [](json a) {
         return json{{"engine", a["engine"]}};
       },
       open_errc::protocol, "accept schema"},
      {"empty_object", [](json) { return json::object(); }, open_errc::protocol,
       "first reply was neither accept nor reject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh duplex, because open consumes the client end.
    auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
    client_end_.emplace(std::move(a), verifydrafts_client_verifier_peer);
    verifier_.emplace(std::move(b), verifydrafts_client_requester_peer);
    auto opened = open(params(), [&](const json& o) { return c.answer(accept_of(o)); });
    if (!c.want) {
      EXPECT_TRUE(opened) << opened.error().text;
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, *c.want);
    EXPECT_EQ(opened.error().text, c.text);
  }
  // One event for each of the two ineligible cases.
  EXPECT_EQ(test::events_named(*log_, "verifydrafts.ineligible_verifier").size(), 2u);
}

TEST_F(RequesterSession, OwnFaultsFailBeforeWhatTheyConcern) {
  auto fractional = params();
  // A fractional temperature is refused before any frame goes out, so the verifier sees nothing.
  fractional.sampling.temperature = 0.5F;
  auto opened = open(fractional, [](const json& o) { return accept_of(o); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, open_errc::misconfigured);
  EXPECT_EQ(opened.error().text, "sampling parameter is not integral (fail-closed)");
  EXPECT_TRUE(opening_.empty());

  // An empty prompt fails after the lease carrier went out.
  auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
  client_end_.emplace(std::move(a), verifydrafts_client_verifier_peer);
  verifier_.emplace(std::move(b), verifydrafts_client_requester_peer);
  auto empty_pin = params();
  empty_pin.lease = "l.s";
  empty_pin.pin_prompt = ids{};
  // The lease carrier is sent first, then the empty prompt fails, so only that one frame reached
  // the verifier.
  opened = open(empty_pin, [](const json& o) { return accept_of(o); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "carrier prompt_tokens must be non-empty");
  EXPECT_EQ(opening_.size(), 1u);

  // The profile id's form is tested only once the verifier accepted.
  auto [c, d] = testkit::make_memory_duplex(ioc_.get_executor());
  client_end_.emplace(std::move(c), verifydrafts_client_verifier_peer);
  verifier_.emplace(std::move(d), verifydrafts_client_requester_peer);
  auto upper = params();
  upper.profile_id = "cvn1:" + std::string(64, 'A');
  // The uppercase hex passes until the verifier has accepted. The offer is the only frame seen,
  // since there are no carriers.
  opened = open(upper, [](const json& o) { return accept_of(o); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, open_errc::misconfigured);
  EXPECT_EQ(opened.error().text, "profile id must be cvn1:<64 hex>");
  EXPECT_EQ(opening_.size(), 1u);
}

// ---- rounds ---------------------------------------------------------------------------

TEST_F(RequesterSession, NumbersRoundsAfterRefusalsAndCancels) {
  auto cs = open_plain();
  const auto silent = [](const auto&) { return std::vector<json>{}; };
  // An empty window and a five-token window both exceed the limits, with a maximum of 4. They are
  // refused locally: nothing is sent, and next_seq stays 1.
  for (const ids& window : {ids{}, ids{1, 2, 3, 4, 5}}) {
    auto r = round(cs, window, silent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, round_errc::window_too_large);
    EXPECT_EQ(std::get<window_limits>(r.error().detail), (window_limits{window.size(), 4}));
  }
  EXPECT_TRUE(proposals_.empty());
  EXPECT_EQ(cs.next_seq, 1u);

  // The rejection answers the proposal with seq 1 and round 1. The next proposal keeps round 1
  // with seq 2. After the cancel, the successful proposal is seq 3 and round 2.
  auto rejected = round(cs, {1, 2, 3, 4}, [&](const auto& w) {
    return std::vector<json>{session::rejection_frame_value(
        {cs.session_id, peer_error_code::deadline_exceeded, w.round, w.parent_prefix_hash})};
  });
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, round_errc::rejected);
  EXPECT_EQ(std::get<session::rejection_frame>(rejected.error().detail).code, peer_error_code::deadline_exceeded);

  auto cancelled = round(cs, {1}, [&](const auto& w) {
    return std::vector<json>{session::cancel_round_value({cs.session_id, w.round, prefix_mismatch::round_mismatch})};
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, round_errc::cancelled);

  // One accepted token of {1, 2} plus 5 gives {1, 5}, and those tokens become the session's
  // committed tokens.
  auto done = round(cs, {1, 2}, [&](const auto& w) { return std::vector<json>{result_for(w, 1, 5)}; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->accepted_tokens, (ids{1, 5}));
  EXPECT_EQ(done->round, 2u);
  EXPECT_EQ(cs.committed_tokens, (ids{1, 5}));

  ASSERT_EQ(proposals_.size(), 3u);
  using seq_round = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(seq_round(proposals_[0].seq, proposals_[0].round), seq_round(1, 1));
  EXPECT_EQ(seq_round(proposals_[1].seq, proposals_[1].round), seq_round(2, 1));
  EXPECT_EQ(seq_round(proposals_[2].seq, proposals_[2].round), seq_round(3, 2));

  // A success is followed by a prefix commit from the empty prefix hash to the requester's new
  // hash.
  auto commit = session::read_prefix_commit(next_verifier_frame());
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->round, 2u);
  EXPECT_EQ(commit->accepted_token_ids, (ids{1, 5}));
  EXPECT_EQ(commit->previous_prefix_hash, session::empty_prefix_hash);
  EXPECT_EQ(commit->new_prefix_hash, cs.requester.prefix_hash);
  EXPECT_EQ(commit->new_prefix_hash, done->new_prefix_hash);
}

TEST_F(RequesterSession, TearsTheSessionDownOnTheSecondViolation) {
  auto cs = open_plain();
  // Changes the first character of a valid signature so that verification fails.
  const auto flipped = [&](const auto& w) {
    auto r = result_for(w, 1, 2);
    auto sig = r["signature"].template get<std::string>();
    sig[0] = sig[0] == 'A' ? 'B' : 'A';
    r["signature"] = sig;
    return std::vector<json>{r};
  };
  auto first = round(cs, {1, 2}, flipped);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, round_errc::violation);
  EXPECT_EQ(std::get<session::result_violation>(first.error().detail).kind,
            session::result_violation_kind::bad_signature);
  auto second = round(cs, {1, 2}, flipped);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, round_errc::torn_down);
  // Once torn down, the session refuses further rounds without sending a proposal.
  auto third = round(cs, {1, 2}, flipped);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, round_errc::session_torn_down);
  EXPECT_EQ(proposals_.size(), 2u);  // the third round sent nothing
}

TEST_F(RequesterSession, PassesOverALateAnswerToAnAbandonedWindow) {
  auto p = params();
  p.round_timeout = 200ms;
  auto opened = open(p, [](const json& o) { return accept_of(o); });
  ASSERT_TRUE(opened);
  auto& cs = *opened;

  // The verifier answers nothing in time: the round gives up.
  auto late = round(cs, {1, 2}, [](const auto&) { return std::vector<json>{}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, round_errc::timed_out);
  const auto abandoned = proposals_.back();

  // Its answer arrives just before the answer to the next window; the round
  // reads past it to its own.
  auto next = round(cs, {3, 4}, [&](const auto& w) {
    // The late result for the abandoned window arrives first and is skipped. The next window {3,
    // 4}, with 2 accepted plus 5, gives {3, 4, 5}.
    return std::vector<json>{result_for(abandoned, 2, 9), result_for(w, 2, 5)};
  });
  ASSERT_TRUE(next) << display_text(next.error().kind);
  EXPECT_EQ(next->accepted_tokens, (ids{3, 4, 5}));
  (void)next_verifier_frame();  // its commit

  // And the round after that reads its own answer, not the one before.
  auto after = round(cs, {6}, [&](const auto& w) { return std::vector<json>{result_for(w, 1, 7)}; });
  ASSERT_TRUE(after) << display_text(after.error().kind);
  EXPECT_EQ(after->accepted_tokens, (ids{6, 7}));
  // The abandoned window committed nothing, so only the two successful rounds make up the
  // committed tokens.
  EXPECT_EQ(cs.committed_tokens, (ids{3, 4, 5, 6, 7}));
}

TEST_F(RequesterSession, FlagsAVerifyTimeLongerThanTheRoundTripYetCommits) {
  auto cs = open_plain();
  auto honest = round(cs, {1}, [&](const auto& w) {
    // A verify time of 0ms fits inside any round trip, so it is not flagged.
    return std::vector<json>{result_for(w, 1, 2, [](auto& r) { r.verify_pass_ms = 0; })};
  });
  ASSERT_TRUE(honest);
  EXPECT_FALSE(honest->verify_ms_lie);
  (void)next_verifier_frame();

  auto inflated = round(cs, {3}, [&](const auto& w) {
    // A verify time of 60000ms is longer than the round trip, which is bounded by the 2s round
    // timeout. It is flagged, yet the result is still committed, the peer's lie count is 1, and
    // one event names the verifier.
    return std::vector<json>{result_for(w, 1, 4, [](auto& r) { r.verify_pass_ms = 60000; })};
  });
  ASSERT_TRUE(inflated);
  EXPECT_TRUE(inflated->verify_ms_lie);
  EXPECT_TRUE(session::read_prefix_commit(next_verifier_frame()));
  EXPECT_EQ(session::verify_time_entry_of(cs.verify_times, verifydrafts_client_verifier_peer.to_text()).lie_count, 1u);
  const auto lies = test::events_named(*log_, "verifydrafts.verify_ms_lie");
  ASSERT_EQ(lies.size(), 1u);
  EXPECT_EQ(lies[0]["peer"], verifydrafts_client_verifier_peer.to_text());
}

}  // namespace
}  // namespace cvn::node
