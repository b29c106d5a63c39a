#include "cvn/node/verifydrafts_engine_bridge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/node/verifydrafts_serve.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_coro.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "verifydrafts_fakes.hpp"

namespace cvn::node {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ids = std::vector<std::uint32_t>;
using testkit::run_coro;

const session::generation_params greedy{std::nullopt, 1.0F, 1.0F, 40};

ids range(std::uint32_t from, std::uint32_t n) {
  ids out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

ids cat(ids a, const ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ids slice(const ids& v, std::size_t from, std::size_t n) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

// The tiny model loaded once for the suite (as hosting loads it once), with
// a context of its own that decodes reference continuations.
class VerifyBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pool_ = new asio::thread_pool(2);
    auto loaded =
        load_family_engine(testkit::tiny_model_engine_config(32), testkit::accept_test_bundle,
                           "tiny", range(100, 8), engine_backend::cpu, *pool_);
    if (!loaded) throw std::runtime_error(runtime::display_text(loaded.error()));
    family_ = new family_engine(std::move(*loaded));
    asio::io_context ioc;
    auto lease = run_coro(ioc, runtime::capi_load(family_->adapter.engine, "reference", *pool_));
    if (!lease) throw std::runtime_error(runtime::display_text(lease.error()));
    reference_ = new runtime::capi_lease(std::move(*lease));
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete family_;
    pool_->join();
    delete pool_;
  }

  // The model's own greedy continuation of `prompt`, one token a step.
  static ids continuation(const ids& prompt, std::size_t n) {
    auto lock = runtime::lock_handle(*reference_->handle);
    ids prefix = prompt;
    for (std::size_t i = 0; i < n; ++i) {
      auto next =
          runtime::capi_verify_window(*family_->adapter.engine, *lock, prefix, {}, {std::nullopt, 0.0F, 1.0F, 40});
      if (!next || !next->replacement) throw std::runtime_error("no continuation");
      prefix.push_back(*next->replacement);
    }
    return slice(prefix, prompt.size(), n);
  }

  std::shared_ptr<const verify_engine_source> family_source(ids pinned = range(100, 8)) const {
    auto f = *family_;
    f.pinned_prompt = std::move(pinned);
    return std::make_shared<verify_engine_source>(verify_engine_source{std::move(f)});
  }

  std::shared_ptr<verify_engine_bridge> open(std::shared_ptr<const verify_engine_source> source,
                                             std::optional<ids> prompt = std::nullopt) {
    auto opened = run_coro(ioc_, open_verify_engine(std::move(source), std::move(prompt)), 60s);
    if (!opened) throw std::runtime_error(runtime::display_text(opened.error()));
    return *opened;
  }

  runtime::runtime_result<window_verdict> verify(verify_engine_bridge& b, ids window) {
    return run_coro(ioc_, b.verify_window(std::move(window), greedy), 60s);
  }
  ids confirmed(verify_engine_bridge& b) { return run_coro(ioc_, static_cast<capi_verify_bridge&>(b).confirmed()); }

  static inline asio::thread_pool* pool_ = nullptr;
  static inline family_engine* family_ = nullptr;
  static inline runtime::capi_lease* reference_ = nullptr;
  asio::io_context ioc_;
};

TEST_F(VerifyBridge, OpensFromEitherForm) {
  auto pinned = open(family_source());
  EXPECT_EQ(confirmed(*pinned), range(100, 8));
  EXPECT_EQ(pinned->disclosure(), (engine_disclosure{engine_backend::cpu, true, 32}));
  auto own = open(family_source(), ids{5, 6});
  EXPECT_EQ(confirmed(*own), (ids{5, 6}));

  // The opened form hands out the same bridge and ignores the prompt.
  auto source = std::make_shared<verify_engine_source>(verify_engine_source{own});
  EXPECT_EQ(open(source, ids{1, 2, 3}), own);
  EXPECT_EQ(confirmed(*own), (ids{5, 6}));

  for (auto [pin, arg] :
       {std::pair{range(100, 8), std::optional<ids>(ids{})}, std::pair{ids{}, std::optional<ids>()}}) {
    auto refused = run_coro(ioc_, open_verify_engine(family_source(pin), arg));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), runtime::runtime_error::malformed(std::string(empty_pinned_prompt_text)));
  }
}

TEST_F(VerifyBridge, ConfirmsAVerdictOnlyWhenItIsCommitted) {
  const ids prompt = range(100, 8);
  const ids g = continuation(prompt, 10);
  auto b = open(family_source(prompt));

  // The model's own tokens: all accepted, with its next token after them.
  auto whole = verify(*b, slice(g, 0, 4));
  ASSERT_TRUE(whole) << runtime::display_text(whole.error());
  EXPECT_EQ(*whole, (window_verdict{4, g[4]}));
  EXPECT_EQ(confirmed(*b), prompt);
  EXPECT_TRUE(run_coro(ioc_, b->commit_verdict()));
  EXPECT_FALSE(run_coro(ioc_, b->commit_verdict()));
  EXPECT_EQ(confirmed(*b), cat(prompt, slice(g, 0, 5)));

  // Token k wrong: k accepted and the model's own token k.
  for (std::uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ids window = slice(g, 5, 4);
    window[k] = g[5 + k] == 7 ? 8 : 7;
    auto got = verify(*b, window);
    ASSERT_TRUE(got) << runtime::display_text(got.error());
    EXPECT_EQ(*got, (window_verdict{k, g[5 + k]}));
  }
  // Only the last verdict is pending; committing it adds its one token.
  EXPECT_TRUE(run_coro(ioc_, b->commit_verdict()));
  EXPECT_EQ(confirmed(*b), cat(prompt, cat(slice(g, 0, 5), slice(g, 5, 4))));
}

TEST_F(VerifyBridge, VerifiesAgainstTheConfirmedTokensAfterAnUncommittedRound) {
  const ids prompt = range(100, 8);
  const ids g = continuation(prompt, 5);
  auto b = open(family_source(prompt));
  ASSERT_TRUE(verify(*b, slice(g, 0, 4)));
  // Dropped explicitly, and then implicitly by the next window: each time
  // the same window is verified after the prompt alone.
  run_coro(ioc_, b->discard_verdict());
  for (int i = 0; i < 2; ++i) {
    auto again = verify(*b, slice(g, 0, 4));
    ASSERT_TRUE(again) << runtime::display_text(again.error());
    EXPECT_EQ(*again, (window_verdict{4, g[4]}));
  }
  EXPECT_EQ(confirmed(*b), prompt);
}

TEST_F(VerifyBridge, VerifiesAfterTheTokensARoundSettledOn) {
  const ids prompt = range(100, 8);
  const ids g = continuation(prompt, 4);
  auto b = open(family_source(prompt));
  // This engine accepts 4 of its own tokens; the round, decided elsewhere,
  // commits the first 2 and a token this engine would not have chosen.
  ASSERT_TRUE(verify(*b, slice(g, 0, 4)));
  const ids committed = {g[0], g[1], g[2] == 7 ? 8u : 7u};
  run_coro(ioc_, b->settle_verdict(committed));
  const ids settled = cat(prompt, committed);
  EXPECT_EQ(confirmed(*b), settled);

  // The next window is judged after exactly the settled tokens.
  const ids next = continuation(settled, 3);
  auto got = verify(*b, slice(next, 0, 2));
  ASSERT_TRUE(got) << runtime::display_text(got.error());
  EXPECT_EQ(*got, (window_verdict{2, next[2]}));
  // A round that committed nothing leaves the confirmed tokens as they were;
  // one that committed the pending verdict's own tokens is a commit.
  run_coro(ioc_, b->settle_verdict(ids{}));
  EXPECT_EQ(confirmed(*b), settled);
  ASSERT_TRUE(verify(*b, slice(next, 0, 2)));
  run_coro(ioc_, b->settle_verdict(next));
  EXPECT_EQ(confirmed(*b), cat(settled, next));
}

TEST_F(VerifyBridge, VerifiesAfterAOneTokenPrompt) {
  const ids g = continuation(ids{100}, 3);
  auto b = open(family_source(), ids{100});
  auto got = verify(*b, slice(g, 0, 2));
  ASSERT_TRUE(got) << runtime::display_text(got.error());
  EXPECT_EQ(*got, (window_verdict{2, g[2]}));
}

TEST_F(VerifyBridge, RefusesWindowsBeyondItsLimits) {
  auto b = open(family_source(range(1, 500)));
  auto empty = verify(*b, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), runtime::runtime_error::malformed(std::string(verify_empty_window_text)));
  auto wide = verify(*b, range(1, 33));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().status, 413);
  EXPECT_EQ(wide.error().code, "payload_too_large");
  // 500 confirmed tokens, the draft and one more must stay below 512.
  auto over = verify(*b, range(1, 11));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), runtime::runtime_error::api(400, "prompt_too_long",
                                                      "prefix 500 + draft 11 exceed the context window of 512"));
  EXPECT_TRUE(verify(*b, range(1, 10)));

  auto roomy = open(family_source());
  EXPECT_TRUE(verify(*roomy, range(1, 32)));
}

TEST_F(VerifyBridge, SessionsGiveTheirContextsBack) {
  const auto& engine = *family_->adapter.engine;
  // Only the reference context is live once earlier tests' contexts are freed.
  const auto before = runtime::engine_info(engine).kv_estimate_bytes;
  ASSERT_TRUE(testkit::wait_until([&] { return runtime::engine_info(engine).committed_kv_bytes == before; }));
  for (int i = 0; i < 20; ++i) {
    auto b = open(family_source());
    ASSERT_TRUE(verify(*b, ids{1, 2}));
    EXPECT_GT(runtime::engine_info(engine).committed_kv_bytes, before);
  }
  // Each context is freed on the blocking pool once its bridge is gone.
  EXPECT_TRUE(testkit::wait_until([&] { return runtime::engine_info(engine).committed_kv_bytes == before; }));
}

// ---- through the verifier's round loop ----------------------------------------------

TEST_F(VerifyBridge, AWindowAfterAnExpiredRoundIsVerifiedOnTheCommittedPrefix) {
  const ids prompt = range(100, 8);
  const ids g = continuation(prompt, 10);
  const auto requester = test::key_from_byte(2);
  const auto verifier = test::key_from_byte(1);
  const std::string session_id = "vd-" + std::string(32, 'a');
  const std::string params_hash = session::compute_generation_params_hash(greedy).value();

  // The verifier's wall clock, which the test moves past a deadline.
  std::uint64_t offset_ms = 0;
  auto config = family_verifier_config(test::served_profile, std::make_shared<const node_identity>(verifier));
  config.clock.wall_ms = [&offset_ms] { return unix_now_ms() + offset_ms; };
  auto bridge = open(family_source(prompt));
  config.engine = bridge->disclosure();

  auto [a, b] = testkit::make_memory_duplex(ioc_.get_executor());
  transport::peer_session peer(std::move(b), transport::peer_id::from_ed25519_key(verifier.public_key()));
  verify_wire wire(ioc_.get_executor(),
                   transport::peer_session(std::move(a), transport::peer_id::from_ed25519_key(requester.public_key())));
  auto [recorder, log] = telemetry::new_memory_telemetry();
  asio::co_spawn(ioc_, serve_cooperative_session(config, std::move(wire), std::nullopt, bridge, recorder),
                 [](std::exception_ptr e, verifier_session_summary) {
                   if (e) std::rethrow_exception(e);
                 });
  const auto send = [&](const json& v) { ASSERT_TRUE(run_coro(ioc_, peer.send_json_frame(v, 1s))); };
  const auto result = [&]() -> session::verify_drafts_result {
    auto got = run_coro(ioc_, peer.recv_json_frame(30s));
    if (!got) throw std::runtime_error("no answer");
    auto r = session::read_verify_result(*got);
    if (!r) throw std::runtime_error("not a result: " + got->dump());
    return *r;
  };
  const auto window = [&](std::uint64_t seq, std::uint64_t round, std::string parent, ids tokens) {
    session::draft_window_proposal p;
    p.session_id = session_id;
    p.protocol_version = std::string(session::protocol_id);
    p.seq = seq;
    p.round = round;
    p.profile_id = test::served_profile;
    p.parent_prefix_hash = std::move(parent);
    p.generation_params_hash = params_hash;
    p.window_tokens = std::move(tokens);
    p.proposer_id = transport::peer_id::from_ed25519_key(requester.public_key()).to_text();
    p.nonce = std::string(31, 'c') + std::to_string(seq);
    p.deadline_ms = 1000;
    p.sender = session::sender_id_for_key(requester.public_key());
    p.signature = session::sign_verify_drafts(p, requester).value();
    return session::draft_window_value(p);
  };

  send(session::session_offer_value({session_id,
                                     "cvn-cooperative-v1",
                                     execution_preset::verified,
                                     {1, 60, 4096},
                                     engine_backend::cpu,
                                     test::served_profile,
                                     params_hash}));
  auto accept = run_coro(ioc_, peer.recv_json_frame(5s));
  ASSERT_TRUE(accept && accept->contains("engine"));

  // Round 1 is answered and never committed; its deadline passes.
  const std::string empty(session::empty_prefix_hash);
  send(window(1, 1, empty, slice(g, 0, 4)));
  EXPECT_EQ(result().accepted_prefix_len, 4u);
  offset_ms = 5000;

  // Round 2 proposes the same tokens on the same (still empty) prefix: the
  // engine verifies them after the prompt alone.
  send(window(2, 2, empty, slice(g, 0, 4)));
  const auto second = result();
  EXPECT_EQ(second.accepted_prefix_len, 4u);
  EXPECT_EQ(second.correction, g[4]);
  send(session::prefix_commit_value({session_id, 2, empty, slice(g, 0, 5), second.new_prefix_hash, test::served_profile,
                                     params_hash, session::sender_id_for_key(requester.public_key())}));

  // Round 3 continues from the committed tokens.
  send(window(3, 3, second.new_prefix_hash, slice(g, 5, 4)));
  const auto third = result();
  EXPECT_EQ(third.accepted_prefix_len, 4u);
  EXPECT_EQ(third.correction, g[9]);
}

}  // namespace
}  // namespace cvn::node
