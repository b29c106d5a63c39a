// The setup assistant end to end: the command body, a backing built from
// advisory.json, the curl transport and the real gateway over loopback HTTP,
// with a scripted engine behind it and then the real engine on the tiny
// model. In both, what reached the engine holds only allow-listed members.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "assistant/assistant_doubles.hpp"
#include "cvn/desktop/assistant/assistant_command.hpp"
#include "cvn/desktop/assistant/assistant_documents.hpp"
#include "cvn/gateway/gateway_server.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"

namespace cvn::desktop::assistant {
namespace {

using fakes::fake_shell;
using cvn::node::fakes::node_harness;

constexpr std::string_view assistant_gateway_profile = "tiny-profile";

// Records each request, then lets `inner` answer it.
class recording_executor final : public gateway::executor {
 public:
  explicit recording_executor(std::shared_ptr<gateway::executor> inner) : inner_(std::move(inner)) {}
  asio::awaitable<result<gateway::event_stream, gateway::executor_error>> execute(
      gateway::execution_request request) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(request);
    }
    co_return co_await inner_->execute(std::move(request));
  }
  std::vector<gateway::execution_request> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<gateway::executor> inner_;
  std::mutex mutex_;
  std::vector<gateway::execution_request> calls_;
};

// An engine that answers every request with a valid reply object echoing
// the request's conversation and turn, in a few text pieces.
class scripted_engine final : public gateway::executor {
 public:
  asio::awaitable<result<gateway::event_stream, gateway::executor_error>> execute(
      gateway::execution_request request) override {
    const auto body = nlohmann::json::parse(request.messages.at(1).content);
    const std::string answer =
        nlohmann::json{{"schema", "advisory-assistant/v1"},
                       {"conversation_id", body["turn"]["conversation_id"]},
                       {"turn", body["turn"]["turn"]},
                       {"reply", "Tiny fits this machine; start hosting it."},
                       {"hints",
                        {{{"type", "catalog_note"},
                          {"confidence", "medium"},
                          {"target", "fleet"},
                          {"rationale", "fits in RAM"}}}}}
            .dump();
    auto [tx, rx] = gateway::make_event_channel();
    tx.push(gateway::events::accepted{});
    for (std::size_t at = 0; at < answer.size(); at += 40) {
      tx.push(gateway::events::text_delta{answer.substr(at, 40), static_cast<std::uint32_t>(at / 40)});
    }
    tx.push(gateway::events::usage{10, 20, 1.0, 2.0});
    tx.push(gateway::events::done{gateway::finish_reason::stop});
    co_return std::move(rx);
  }
};

// What the engine received: the built-in system prompt, then one user
// message whose members and context fields all belong to the allow-list.
void expect_only_allow_listed(const gateway::execution_request& r) {
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].role, "system");
  EXPECT_EQ(r.messages[0].content, builtin_system_prompt);
  EXPECT_EQ(r.messages[1].role, "user");
  const auto body = nlohmann::json::parse(r.messages[1].content);
  for (const auto& [name, value] : body.items()) {
    EXPECT_TRUE(name == "context" || name == "history" || name == "turn") << name;
  }
  const auto& fields = egress_policy().assistant_context_block.fields;
  ASSERT_TRUE(body["context"].is_object());
  EXPECT_FALSE(body["context"].empty());
  for (const auto& [path, value] : body["context"].items()) {
    const auto it = fields.find(path);
    ASSERT_NE(it, fields.end()) << path;
    if (path == "picker.rows") continue;  // rows without a census carry nulls the row rule admits
    EXPECT_TRUE(value_matches_type(it->second, value)) << path << " " << value.dump();
  }
  EXPECT_EQ(body["context"]["app.os"], "linux");
  EXPECT_TRUE(recheck_request_body(r.messages[1].content, 49152));
}

class AssistantThroughTheGateway : public ::testing::Test {
 protected:
  // Serves `exec` on a gateway of its own and builds the shell around a
  // backing to it, as hosting does.
  void serve(std::shared_ptr<gateway::executor> exec) {
    recorder_ = std::make_shared<recording_executor>(std::move(exec));
    auto server = gateway::gateway_server::bind(
        h_.ioc(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        gateway::gateway_state{recorder_, std::make_shared<gateway::fixed_model_list>(
                                              std::vector<gateway::served_model>{{std::string(assistant_gateway_profile), 2048}})});
    ASSERT_TRUE(server) << display_text(server.error());
    server_ = std::move(*server);
    server_->start();
    std::ofstream(dir_ / "advisory.json") << R"({"assistant.max_completion_tokens":16})";
    auto built = build_assistant_backing(dir_.path(), gateway_target{server_->local_endpoint(), std::string(assistant_gateway_profile)},
                                         pool_);
    ASSERT_TRUE(built.backing) << built.gap_label;
    shell_->view.backing = built.backing;
    shell_->view.facts.app_version = "0.1.0";
    shell_->view.facts.hosting = true;
    shell_->view.facts.model_rows = {
        {{"display_name", "Tiny"}, {"quant_method", "F32"}, {"quant_bits", 32},
         {"hw", {{"download_mb", 17}, {"ram_mb_est", 40}}}, {"fit", "ram_only"}, {"recommended", true},
         {"peers", nullptr}, {"profile_id", "cvn1:0000"}}};
  }
  ~AssistantThroughTheGateway() override {
    if (server_) server_->stop();
  }
  nlohmann::json turn(std::string message) {
    return h_.run(assistant_turn_command(shell_, std::move(message)), std::chrono::seconds(300));
  }

  node_harness h_;
  testkit::temp_dir dir_;
  asio::thread_pool pool_{2};
  std::shared_ptr<recording_executor> recorder_;
  std::unique_ptr<gateway::gateway_server> server_;
  std::shared_ptr<fake_shell> shell_ = std::make_shared<fake_shell>();
};

TEST_F(AssistantThroughTheGateway, AScriptedEngineReplyReachesThePage) {
  serve(std::make_shared<scripted_engine>());
  const auto payload = turn("Which model should I host?");
  ASSERT_EQ(payload["kind"], "reply") << payload.dump();
  EXPECT_EQ(payload["reply"], "Tiny fits this machine; start hosting it.");
  EXPECT_EQ(payload["turn"], 1);
  EXPECT_EQ(payload["hints"],
            nlohmann::json::array({"[assistant \xE2\x80\x94 untrusted, model-derived] CatalogNote target=fleet "
                                   "confidence=Medium \xE2\x80\x94 fits in RAM"}));
  EXPECT_EQ(payload["hints_discarded"], 0);
  EXPECT_EQ(payload["chip"], assistant_chip);
  ASSERT_EQ(shell_->emitted.size(), 1u);
  EXPECT_EQ(shell_->emitted[0].first, "assistant-turn");
  EXPECT_EQ(shell_->emitted[0].second, payload);

  const auto calls = recorder_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].profile_id, assistant_gateway_profile);
  EXPECT_EQ(calls[0].max_tokens, 16u);
  expect_only_allow_listed(calls[0]);

  // The next turn carries the first as history.
  const auto second = turn("And after that?");
  ASSERT_EQ(second["kind"], "reply");
  EXPECT_EQ(second["turn"], 2);
  const auto body = nlohmann::json::parse(recorder_->calls().at(1).messages.at(1).content);
  EXPECT_EQ(body["history"].size(), 2u);
  EXPECT_EQ(body["history"][0]["content"], "Which model should I host?");
}

// The assistant measures a request as the gateway does: a question whose
// body the gateway would refuse is not sent (and no later turn is spent on a
// refusal), while the largest one it takes is answered.
TEST_F(AssistantThroughTheGateway, AQuestionTheGatewayWouldRefuseIsNotSent) {
  serve(std::make_shared<scripted_engine>());
  ASSERT_EQ(turn("x")["kind"], "reply");
  // Later bodies go without history at these sizes and differ from the
  // first only in their text.
  const std::size_t around_text = recorder_->calls().at(0).messages.at(1).content.size() - 1;
  const std::size_t limit = 32768 - builtin_system_prompt.size() - 80;  // the roles and framing of two messages

  const auto over = turn(std::string(limit + 40 - around_text, 'q'));
  EXPECT_EQ(over["gap"], "request_oversized") << over.dump();
  EXPECT_EQ(recorder_->calls().size(), 1u);

  const auto largest = turn(std::string(limit - around_text, 'q'));
  ASSERT_EQ(largest["kind"], "reply") << largest.dump();
  ASSERT_EQ(recorder_->calls().size(), 2u);
  EXPECT_EQ(recorder_->calls()[1].messages.at(1).content.size(), limit);
}

TEST_F(AssistantThroughTheGateway, TheTinyModelMissesTheReplyShape) {
  node::node_config c;
  c.data_dir = dir_ / "node";
  c.profile_id = std::string(assistant_gateway_profile);
  c.engine_binary = testkit::engine_server_path();
  c.engine_model = testkit::tiny_model_path();
  c.threads = testkit::tiny_model_threads;
  auto n = h_.start(c);
  ASSERT_TRUE(n) << display_text(n.error());
  serve(n->executor);
  const auto payload = turn("Which model should I host?");
  EXPECT_EQ(payload, (nlohmann::json{{"kind", "gap"}, {"gap", "schema"}, {"chip", assistant_chip}}));
  const auto calls = recorder_->calls();
  ASSERT_EQ(calls.size(), 1u);
  expect_only_allow_listed(calls[0]);
  server_->stop();
  h_.stop(std::move(*n));
}

}  // namespace
}  // namespace cvn::desktop::assistant
