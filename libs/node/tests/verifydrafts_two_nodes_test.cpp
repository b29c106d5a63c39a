// Two nodes on QUIC loopback, each with the tiny model in its own in-process
// engine. The verifier hosts through the composed serving loop with the
// family engine; the requester, leased by the (test) hub, drafts its own
// greedy continuation and has it verified window by window.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "verifydrafts_fakes.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using ids = std::vector<std::uint32_t>;
using testkit::run_coro;

const session::generation_params family_sampling{std::nullopt, 1.0F, 1.0F, 40};

// n consecutive ids starting at `from`; for example, range(200, 3) gives {200, 201, 202}.
ids range(std::uint32_t from, std::uint32_t n) {
  ids out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

// Returns a followed by b; a is taken by value and extended.
ids cat(ids a, const ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TwoNodes : public ::testing::Test {
 protected:
  // Sets up the verifier (family engine, lease roster keyed to the test hub, QUIC listener,
  // serving loop) and then the requester's own drafting engine, both on this test's io_context and
  // pool.
  void SetUp() override {
    // The verifier: the family engine of its hosting period and the
    // composed serving loop behind its QUIC listener.
    auto family =
        load_family_engine(testkit::tiny_model_engine_config(8), testkit::accept_test_bundle,
                           "family", range(100, 8), engine_backend::cpu, pool_);
    ASSERT_TRUE(family) << runtime::display_text(family.error());
    auto identity = std::make_shared<const node_identity>(verifier_keys_);
    auto bundle = std::make_shared<family_verifier_bundle>();
    bundle->config = family_verifier_config(test::served_profile, identity);
    bundle->engine_source = std::make_shared<verify_engine_source>(verify_engine_source{std::move(*family)});
    // The roster checks leases against the test hub's key, which also signs current_lease.
    bundle->roster = std::make_shared<family_lease_roster>(test::test_hub().verifying());
    serving_context ctx{
        test::served_profile, identity, nullptr, test::test_hub().verifying(), nullptr, recorder_, {}, {}};

    auto quic = transport::new_quic_transport(backend_, ioc_.get_executor());
    ASSERT_TRUE(quic);
    ASSERT_TRUE(quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    address_ = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
    auto [listener_tx, listener_rx] = transport::make_listener_queue(ioc_.get_executor());
    listener_.emplace(transport::spawn_listener_task(ioc_.get_executor(), transport::listener_source(std::move(*quic)),
                                                     std::move(listener_tx)));
    auto queue = spawn_serving_accept_loops(ioc_.get_executor(), std::move(listener_rx), std::make_shared<relay_slot>(),
                                            recorder_);
    // The loop runs until stop_ is signalled in TearDown.
    asio::co_spawn(ioc_, composed_serving_loop(bundle, ctx, std::move(queue), stop_.subscribe()),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });

    // The requester's own engine, which drafts.
    auto own = runtime::register_engine_bundle(testkit::tiny_model_engine_config(8),
                                               testkit::accept_test_bundle);
    ASSERT_TRUE(own) << runtime::display_text(own.error());
    drafter_.emplace(std::move(*own));
    // Bounded at 60 s, because loading an engine can be slow.
    auto lease = run_coro(ioc_, runtime::capi_load(drafter_->engine, "drafts", pool_), 60s);
    ASSERT_TRUE(lease) << runtime::display_text(lease.error());
    drafts_.emplace(std::move(*lease));
  }

  void TearDown() override {
    // Signals the serving loop to stop and stops the listener, then restarts the io_context, which
    // may have run out of work, and runs it briefly so both can wind down.
    stop_.send(true);
    if (listener_) listener_->stop();
    ioc_.restart();
    ioc_.run_for(200ms);
  }

  // The requester's own greedy continuation of `prefix`.
  ids greedy(const ids& prefix, std::size_t n) {
    // The drafter handle stays locked across every step of the loop.
    auto lock = runtime::lock_handle(*drafts_->handle);
    ids out;
    ids p = prefix;
    for (std::size_t i = 0; i < n; ++i) {
      // Each step asks the drafter to check an empty window after prefix p, takes its replacement
      // as the next token, and appends it, so n calls yield n greedy tokens.
      auto next = runtime::capi_verify_window(*drafter_->engine, *lock, p, {}, {std::nullopt, 0.0F, 1.0F, 40});
      if (!next || !next->replacement) throw std::runtime_error("the drafter found no next token");
      out.push_back(*next->replacement);
      p.push_back(*next->replacement);
    }
    return out;
  }

  cooperative_session open(const ids& prompt) {
    auto dialled =
        run_coro(ioc_, transport::dial_direct(requester_keys_.seed(), address_, verifier_keys_.public_key(), 10s), 30s);
    if (!dialled) throw std::runtime_error(transport::display_text(dialled.error()));
    const std::string requester_peer = transport::peer_id::from_ed25519_key(requester_keys_.public_key()).to_text();
    open_params p{.sampling = family_sampling,
                  .profile_id = test::served_profile,
                  .lease = test::current_lease(requester_peer),
                  .pin_prompt = prompt,
                  .round_timeout = 30s,
                  .io_timeout = 30s,
                  .budget = {1, 120, 4096},
                  .verifier_key = verifier_keys_.verifying(),
                  .deadline_ms = 20000};
    auto opened = run_coro(
        ioc_, open_cooperative_session(std::move(p), std::move(*dialled), recorder_, node_identity(requester_keys_)),
        60s);
    if (!opened) throw std::runtime_error(std::string(display_text(opened.error().kind)) + ": " + opened.error().text);
    return std::move(*opened);
  }

  round_outcome round(cooperative_session& cs, ids window) {
    auto r = run_coro(ioc_, run_verify_round(cs, recorder_, std::move(window)), 60s);
    // Throws so a failed round aborts the test with its error kind.
    if (!r) throw std::runtime_error(std::string(display_text(r.error().kind)));
    return std::move(*r);
  }

  asio::io_context ioc_;
  testkit::drain_on_exit drain_{ioc_};
  // Two threads shared by both engine loads.
  asio::thread_pool pool_{2};
  identity::key_pair verifier_keys_ = test::key_from_byte(1);
  identity::key_pair requester_keys_ = test::key_from_byte(2);
  // The QUIC listener's identity comes from the verifier's seed, the key open() expects.
  transport::libp2p_backend backend_{verifier_keys_.seed()};
  std::pair<std::shared_ptr<telemetry::telemetry>, std::shared_ptr<telemetry::memory_log>> memory_ =
      telemetry::new_memory_telemetry();
  std::shared_ptr<telemetry::telemetry> recorder_ = memory_.first;
  runtime::shutdown_sender stop_;
  std::optional<transport::listener_task_handle> listener_;
  std::optional<runtime::capi_adapter> drafter_;
  std::optional<runtime::capi_lease> drafts_;
  std::string address_;
};

TEST_F(TwoNodes, AgreeOnEveryWindowOfTheModelsOwnGreedyTokens) {
  const ids prompt = range(200, 12);
  auto cs = open(prompt);
  std::string chain(session::empty_prefix_hash);
  for (std::size_t n : {1, 4, 8, 8}) {
    SCOPED_TRACE(n);
    // Asks for n + 1 greedy tokens from prompt plus everything committed so far; the first n are
    // drafted, so the verifier must accept all of them and append the last as its correction.
    const ids next = greedy(cat(prompt, cs.committed_tokens), n + 1);
    const ids draft(next.begin(), next.end() - 1);
    const auto out = round(cs, draft);
    EXPECT_EQ(out.accepted_prefix_len, n);
    EXPECT_EQ(out.correction, next.back());
    EXPECT_EQ(out.accepted_tokens, next);
    // Recomputes the chain locally from the empty hash, so each round's new hash can be checked
    // against it.
    chain = session::next_prefix_hash(chain, out.accepted_tokens).value();
    EXPECT_EQ(out.new_prefix_hash, chain);
  }
  // Each round commits n + 1 tokens: 2 + 5 + 9 + 9 = 25, which is 1 + 4 + 8 + 8 + 4.
  EXPECT_EQ(cs.committed_tokens, greedy(prompt, 1 + 4 + 8 + 8 + 4));
  EXPECT_EQ(cs.requester.prefix_hash, chain);
  // The verifier applied every commit, which it does only on its own chain.
  EXPECT_TRUE(testkit::run_until(
      ioc_, [&] { return test::events_named(*memory_.second, "verifydrafts.round_committed").size() == 4; }));

  // Dropped, the session ends at the end of its stream: no transport
  // failure on the verifier.
  { auto gone = std::move(cs); }
  ASSERT_TRUE(testkit::run_until(
      ioc_, [&] { return !test::events_named(*memory_.second, "verifydrafts.session_ended").empty(); }));
  EXPECT_EQ(test::events_named(*memory_.second, "verifydrafts.session_ended")[0]["reason"], "client_closed");
  EXPECT_TRUE(test::events_named(*memory_.second, "verifydrafts.wire_failure").empty());
}

TEST_F(TwoNodes, ATokenTheModelWouldNotChooseIsCorrected) {
  const ids prompt = range(300, 6);
  auto cs = open(prompt);
  const ids g = greedy(prompt, 4);
  ids window = g;
  // Replaces g[2] with 7 or 8, whichever differs from it, so the window is certain to diverge at
  // index 2.
  window[2] = g[2] == 7 ? 8 : 7;
  const auto corrected = round(cs, window);
  EXPECT_EQ(corrected.accepted_prefix_len, 2u);
  EXPECT_EQ(corrected.divergence_point, 2u);
  EXPECT_EQ(corrected.correction, g[2]);
  // The two accepted tokens plus the correction g[2] make three committed tokens, all from the
  // model's own greedy output.
  EXPECT_EQ(cs.committed_tokens, ids(g.begin(), g.begin() + 3));

  // The next window continues from the corrected prefix.
  const ids next = greedy(cat(prompt, cs.committed_tokens), 5);
  // Drafts 4 of the 5 greedy tokens that follow the corrected prefix; the fifth is the correction
  // expected back.
  const auto whole = round(cs, ids(next.begin(), next.begin() + 4));
  EXPECT_EQ(whole.accepted_prefix_len, 4u);
  EXPECT_EQ(whole.correction, next[4]);
  // 3 committed tokens plus 5 more gives the first 8 greedy tokens of the prompt.
  EXPECT_EQ(cs.committed_tokens, greedy(prompt, 8));
}

}  // namespace
}  // namespace cvn::node
