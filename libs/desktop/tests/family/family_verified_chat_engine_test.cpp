// Family-verified chat on the real engine: a node on the tiny model drafts,
// the in-process family engine self-checks, and a verifier peer on QUIC
// loopback verifies with its own context on the same loaded model.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "cvn/desktop/family/family_verified_chat.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_engine_source.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/types/text.hpp"
#include "family_verifier_fixture.hpp"
#include "hosted_tiny_node.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using ids = std::vector<std::uint32_t>;

class FamilyVerifiedOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.start(f_, std::string(test::family_profile));
    ASSERT_TRUE(node_.engine);

    // One loaded model serves this node's self-check and the peer's
    // verification, each session on a context of its own.
    auto loaded = node::load_family_engine(testkit::tiny_model_engine_config(8),
                                           testkit::accept_test_bundle, "family", ids{1, 2, 3},
                                           engine_backend::cpu, f_.runtime.blocking());
    ASSERT_TRUE(loaded) << runtime::display_text(loaded.error());
    source_ = std::make_shared<const node::verify_engine_source>(
        node::verify_engine_source{std::move(*loaded)});

    f_.lock()->family_context = std::make_shared<family_context>(family_context{source_});
  }

  void TearDown() override {
    peer_.reset();
    node_.stop(f_);
  }

  test::command_fixture f_;
  test::hosted_tiny_node node_;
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
  auto greedy = node_.decode_greedily(f_, std::string(test::family_profile),
                                      {{"user", "Hello there"}}, limit);
  ASSERT_TRUE(greedy);
  EXPECT_EQ((*reply)["content"], std::string(trim_unicode_white_space(greedy->text)));
  EXPECT_EQ((*reply)["completion_tokens"], greedy->tokens);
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
