// Family-verified chat on the real engine: a node on the tiny model drafts,
// the in-process family engine self-checks, and a verifier peer on QUIC
// loopback verifies with its own context on the same loaded model.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/family/family_verified_chat.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/types/text.hpp"
#include "family_verifier_fixture.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using ids = std::vector<std::uint32_t>;

class FamilyVerifiedOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    node::node_config c = testkit::tiny_model_node_config(f_.dir.path() / "node", test::family_profile);
    runtime::engine_start_options options;
    options.jobs = &jobs_;
    auto started = f_.run(
        node::start_node(std::move(c), shutdown_->subscribe(),
                         node::node_services{f_.runtime.io(), f_.runtime.blocking(), options}));
    ASSERT_TRUE(started) << display_text(started.error());
    auto hosting = std::make_shared<hosting_record>();
    hosting->node = std::move(*started);
    engine_ = hosting->node.runtime;

    // One loaded model serves this node's self-check and the peer's
    // verification, each session on a context of its own.
    runtime::capi_config cc;
    cc.bundle_dir = testkit::engine_dir();
    cc.model_path = testkit::tiny_model_path();
    cc.n_ctx = 512;
    cc.batch_window_max = 8;
    cc.n_threads = 1;
    cc.warmup_on_load = false;
    auto loaded = node::load_family_engine(
        cc,
        [](const std::filesystem::path&) -> result<std::string, std::string> {
          return std::string("test");
        },
        "family", ids{1, 2, 3}, engine_backend::cpu, f_.runtime.blocking());
    ASSERT_TRUE(loaded) << runtime::display_text(loaded.error());
    source_ = std::make_shared<const node::verify_engine_source>(
        node::verify_engine_source{std::move(*loaded)});

    auto inner = f_.lock();
    inner->hosting = std::move(hosting);
    inner->family_context = std::make_shared<family_context>(family_context{source_});
  }

  void TearDown() override {
    peer_.reset();
    std::shared_ptr<hosting_record> hosting;
    {
      auto inner = f_.lock();
      hosting = std::move(inner->hosting);
      inner->family_context.reset();
    }
    shutdown_->send(true);
    if (hosting) {
      f_.run([](node::node n) -> asio::awaitable<bool> {
        co_await node::node_shutdown(std::move(n));
        co_return true;
      }(std::move(hosting->node)));
    }
    shutdown_.reset();
    testkit::wait_until([&] { return jobs_.list_job_process_ids().empty(); },
                        std::chrono::seconds(10));
  }

  test::command_fixture f_;
  runtime::engine_job_registry jobs_;
  std::optional<runtime::shutdown_sender> shutdown_{std::in_place};
  std::shared_ptr<runtime::inference_runtime> engine_;
  std::shared_ptr<const node::verify_engine_source> source_;
  std::unique_ptr<test::verifier_peer> peer_;
};

TEST_F(FamilyVerifiedOnTheEngine, TheVerifiedReplyIsTheGreedyCompletion) {
  peer_ = std::make_unique<test::verifier_peer>(f_.runtime.io(), 0x21, source_);
  constexpr std::uint32_t limit = 12;
  const std::vector<chat_turn> messages{{"user", "Hello there"}};
  const node::node_identity requester(test::family_key(0x11));
  std::vector<std::string> sunk;

  family_verified_turn t{
      .max_tokens = limit,
      .state = f_.state,
      .profile_id = test::family_profile,
      .messages = messages,
      .elected_address = peer_->address(),
      .elected_peer_id = peer_->peer_id(),
      .identity = requester,
      .cohort = {},
      .reply_sink = [&sunk](std::string text) { sunk.push_back(std::move(text)); },
      .lease = test::lease_token_for(requester.peer_id())};
  auto verified = f_.run(family_verified_chat(std::move(t)));
  ASSERT_TRUE(verified) << f_.log->lines().back();
  std::optional<json> reply = chat_reply_json(*verified);

  // The same ChatML prompt and limit, decoded greedily by the node's engine.
  auto prompt =
      f_.run(node::node_tokenize(engine_, gateway::chatml_prompt({{"user", "Hello there"}})));
  ASSERT_TRUE(prompt) << prompt.error();
  auto greedy = f_.run(node::node_propose_tokens(engine_, test::family_profile, *prompt, limit));
  ASSERT_TRUE(greedy) << greedy.error();
  auto text = f_.run(node::node_detokenize(engine_, *greedy));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*reply)["content"], std::string(trim_unicode_white_space(*text)));
  EXPECT_EQ((*reply)["completion_tokens"], greedy->size());
  EXPECT_EQ(sunk, std::vector<std::string>{(*reply)["content"].get<std::string>()});

  std::vector<json> engaged;
  for (auto& e : f_.events())
    if (e["event"] == "family.engage") engaged.push_back(std::move(e));
  ASSERT_EQ(engaged.size(), 1u);
  EXPECT_EQ(engaged[0]["engaged"], "true");
  EXPECT_EQ(engaged[0]["cohort"], "1");
  EXPECT_GE(std::stoi(engaged[0]["rounds"].get<std::string>()), 1);
}

}  // namespace
}  // namespace cvn::desktop
