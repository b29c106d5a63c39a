#pragma once
// A node on the tiny model in a command fixture's state, started as hosting
// starts it (the engine server's processes tracked), and stopped with every
// engine process gone.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/node.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/testkit/tiny_model_node.hpp"

namespace cvn::desktop::test {

class hosted_tiny_node {
 public:
  // Starts the node, serving `profile_id`, in a folder of `f`'s and records
  // it as the state's hosting. A failure fails the test and records nothing;
  // the caller checks `engine`.
  void start(command_fixture& f, const std::string& profile_id) {
    // The engine is the node's own server, never one named outside the test.
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    runtime::engine_start_options options;
    options.jobs = &jobs_;
    auto started = f.run(node::start_node(
        testkit::tiny_model_node_config(f.dir.path() / "node", profile_id), shutdown_->subscribe(),
        node::node_services{f.runtime.io(), f.runtime.blocking(), options}));
    ASSERT_TRUE(started) << node::display_text(started.error());
    auto hosting = std::make_shared<hosting_record>();
    hosting->node = std::move(*started);
    engine = hosting->node.runtime;
    f.lock()->hosting = std::move(hosting);
  }

  // Takes the hosting and the family engine out of `f`'s state, shuts the
  // node down and waits until none of its engine processes is left.
  void stop(command_fixture& f) {
    std::shared_ptr<hosting_record> hosting;
    {
      auto inner = f.lock();
      hosting = std::move(inner->hosting);
      inner->family_context.reset();
    }
    shutdown_->send(true);
    if (hosting) {
      f.run([](node::node n) -> asio::awaitable<bool> {
        co_await node::node_shutdown(std::move(n));
        co_return true;
      }(std::move(hosting->node)));
    }
    shutdown_.reset();
    testkit::wait_until([&] { return jobs_.list_job_process_ids().empty(); },
                        std::chrono::seconds(10));
  }

  // What the node's engine decodes greedily for `messages` in ChatML, at
  // most `limit` tokens: the text and its token count. An engine error fails
  // the test and gives nothing.
  struct greedy_decode {
    std::string text;
    std::size_t tokens = 0;
  };
  std::optional<greedy_decode> decode_greedily(command_fixture& f, const std::string& profile_id,
                                               const std::vector<gateway::chat_message>& messages,
                                               std::uint32_t limit) {
    auto prompt = f.run(node::node_tokenize(engine, gateway::chatml_prompt(messages)));
    if (!prompt) {
      ADD_FAILURE() << prompt.error();
      return std::nullopt;
    }
    auto greedy = f.run(node::node_propose_tokens(engine, profile_id, *prompt, limit));
    if (!greedy) {
      ADD_FAILURE() << greedy.error();
      return std::nullopt;
    }
    auto text = f.run(node::node_detokenize(engine, *greedy));
    if (!text) {
      ADD_FAILURE() << text.error();
      return std::nullopt;
    }
    return greedy_decode{std::move(*text), greedy->size()};
  }

  std::shared_ptr<runtime::inference_runtime> engine;

 private:
  runtime::engine_job_registry jobs_;
  std::optional<runtime::shutdown_sender> shutdown_{std::in_place};
};

}  // namespace cvn::desktop::test
