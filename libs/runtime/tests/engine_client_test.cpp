// The client against the real engine on the tiny model (byte-level BPE
// vocabulary of deepseek-coder, random weights).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/llama_cpp_client.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/run_until.hpp"

namespace cvn::runtime {
namespace {

class EngineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_settings s;
    s.engine_binary = testkit::engine_server_path();
    s.engine_model = testkit::tiny_model_path();
    s.ctx_size = 8192;
    s.threads = testkit::tiny_model_threads;
    engine_start_options o;
    o.jobs = &jobs_;
    std::optional<cvn::result<supervised_engine, engine_start_error>> started;
    asio::co_spawn(ioc_, start_supervised_engine(s, tx_->subscribe(), o),
                   [&](std::exception_ptr e, cvn::result<supervised_engine, engine_start_error> r) {
                     if (e) std::rethrow_exception(e);
                     started.emplace(std::move(r));
                   });
    ASSERT_TRUE(testkit::run_until(ioc_, [&] { return started.has_value(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(*started) << display_text(started->error());
    engine_ = std::move(**started);
    auto c = new_sidecar_client(sidecar_client_settings(engine_));
    ASSERT_TRUE(c);
    client_ = *c;
  }
  void TearDown() override {
    tx_.reset();
    testkit::run_until(ioc_, [&] { return jobs_.list_job_process_ids().empty(); }, std::chrono::seconds(10));
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(ioc_, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    testkit::run_until(ioc_, [&] { return out.has_value(); }, std::chrono::seconds(120));
    return std::move(*out);
  }

  std::vector<stream_item> drain(std::unique_ptr<decode_stream> s) {
    return run([](std::unique_ptr<decode_stream> stream) -> asio::awaitable<std::vector<stream_item>> {
      std::vector<stream_item> out;
      while (auto item = co_await stream->next()) out.push_back(std::move(*item));
      co_return out;
    }(std::move(s)));
  }

  std::vector<std::pair<std::string, std::string>> auth() const {
    return {{"Authorization", "Bearer " + engine_.token}, {"Content-Type", "application/json"}};
  }

  asio::io_context ioc_;
  engine_job_registry jobs_;
  std::optional<shutdown_sender> tx_{std::in_place};
  supervised_engine engine_;
  std::shared_ptr<inference_runtime> client_;
};

TEST_F(EngineClient, RoundTripsTextAndStreamsTheServersGreedyTokens) {
  const auto d = client_->descriptor();
  EXPECT_EQ(d.version, engine_.tag);
  EXPECT_EQ(d.build_hash, engine_.canonical_build_hash);
  const auto loaded = run(client_->load("tiny")).value();
  EXPECT_EQ(loaded.handle, 1u);
  // Started with 8192 tokens of context, the engine gives one request at
  // most the tiny model's training context, 2048.
  ASSERT_TRUE(loaded.context_tokens);
  EXPECT_GT(*loaded.context_tokens, 0u);
  EXPECT_LE(*loaded.context_tokens, 2048u);

  const std::string accented = "Café déjà vu, naïve façade — 你好";
  auto ids = run(client_->tokenize(accented));
  ASSERT_TRUE(ids) << display_text(ids.error());
  ASSERT_GT(ids->size(), 4u);
  EXPECT_EQ(run(client_->detokenize(*ids)).value(), accented);

  auto span = run(client_->prefill({}, *ids));
  ASSERT_TRUE(span) << display_text(span.error());
  EXPECT_EQ(span->end, ids->size());
  EXPECT_GT(client_->throughput().prefill_tokens_per_ms, 0.0);

  // Random weights generate arbitrary pieces; from this prompt they include
  // multi-byte characters, none of which may be refused as a disagreement
  // with the vocabulary. (Some prompts make this engine end the stream with
  // an error chunk about its output format, which is the engine's answer.)
  ids = run(client_->tokenize("Café déjà vu"));
  ASSERT_TRUE(ids);
  const engine_sampling greedy{};
  auto items = drain(client_->decode_stream_events({}, *ids, greedy, 24, std::chrono::seconds(60)));
  std::vector<std::uint32_t> streamed;
  ASSERT_FALSE(items.empty());
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i]) << display_text(items[i].error());
    if (const auto* t = std::get_if<stream_token>(&*items[i])) streamed.push_back(t->id);
    if (i + 1 == items.size()) {
      EXPECT_TRUE(std::holds_alternative<stream_done>(*items[i]));
    }
  }
  ASSERT_FALSE(streamed.empty());
  EXPECT_LE(streamed.size(), 24u);
  EXPECT_GT(client_->throughput().decode_tokens_per_ms, 0.0);

  // The same completion through a plain request: same tokens, same text.
  nlohmann::json req = {{"prompt", *ids}, {"max_tokens", 24}, {"temperature", 0.0}};
  auto plain = testkit::http_request(engine_.port, "POST", "/v1/completions", req.dump(), auth());
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto text = nlohmann::json::parse(plain.body).at("choices").at(0).at("text").get<std::string>();
  EXPECT_EQ(run(client_->detokenize(streamed)).value(), text);
  EXPECT_EQ(run(client_->decode({}, *ids, greedy, 24, std::chrono::seconds(60))).value(), streamed);

  auto steps = run(client_->decode_steps({}, *ids, 3));
  ASSERT_TRUE(steps) << display_text(steps.error());
  EXPECT_EQ(*steps, std::vector<std::uint32_t>(streamed.begin(), streamed.begin() + std::min<std::size_t>(3, streamed.size())));

  // The engine has no cancel route; its 404 counts as an answer.
  EXPECT_TRUE(run(client_->cancel(task_id{1})));
}

TEST_F(EngineClient, DroppingAStreamStopsTheEnginesGeneration) {
  auto prompt = run(client_->tokenize("Once upon a time")).value();
  auto stream = client_->decode_stream_events({}, prompt, engine_sampling{}, 8000, std::chrono::seconds(120));
  for (int i = 0; i < 3; ++i) {
    auto item = run(stream->next());
    ASSERT_TRUE(item && *item);
  }
  auto processing = [&] {
    auto slots = testkit::http_request(engine_.port, "GET", "/slots", {}, auth());
    for (const auto& s : nlohmann::json::parse(slots.body)) {
      if (s.value("is_processing", false)) return true;
    }
    return false;
  };
  EXPECT_TRUE(processing());
  stream.reset();  // closes the connection
  // Left alone, 8000 tokens take the tiny model many seconds; a dropped
  // stream ends at the engine's next write.
  EXPECT_TRUE(testkit::wait_until([&] { return !processing(); }, std::chrono::seconds(4)));
}

}  // namespace
}  // namespace cvn::runtime
