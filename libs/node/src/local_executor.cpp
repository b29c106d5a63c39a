/*
 * Serves a chat request on the local inference runtime. It checks the served profile, tokenizes
 * the prompt and loads the model, then spawns an engine task that pushes events into a channel.
 * execute returns the reading end at once, while the task, on the caller's executor, keeps the
 * sending end and, given a queue, first waits for its engine turn.
 */
#include "cvn/node/local_executor.hpp"

#include <algorithm>
#include <utility>

#include "cvn/node/engine_task.hpp"

namespace cvn::node {

runtime::engine_settings default_engine_settings() { return runtime::engine_settings{}; }

local_executor::local_executor(std::optional<std::string> profile_id,
                               std::shared_ptr<runtime::inference_runtime> runtime,
                               std::shared_ptr<telemetry::telemetry> telemetry,
                               std::optional<runtime::engine_give_up_receiver> given_up,
                               std::shared_ptr<engine_queue> queue)
    : profile_id_(std::move(profile_id)),
      runtime_(std::move(runtime)),
      telemetry_(std::move(telemetry)),
      given_up_(std::move(given_up)),
      queue_(std::move(queue)) {}

asio::awaitable<result<gateway::event_stream, gateway::executor_error>> local_executor::execute(
    gateway::execution_request request) {
  using gateway::executor_error;
  // With no runtime or no served profile, this node is reported as no eligible peer rather than as
  // failing.
  if (!runtime_ || !profile_id_) co_return unexpected(executor_error::no_eligible_peer());
  if (request.profile_id != *profile_id_) co_return unexpected(executor_error::fatal("profile_mismatch"));
  // While the give-up receiver holds true, the request is refused as retryable instead of being
  // run.
  if (given_up_ && given_up_->value()) co_return unexpected(executor_error::retryable());

  // Named arguments only: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto text = gateway::chatml_prompt(request.messages);
  auto prompt = co_await runtime_->tokenize(std::move(text));
  if (!prompt) co_return unexpected(executor_error::fatal("tokenize_failed"));
  auto served = *profile_id_;
  auto model = co_await runtime_->load(std::move(served));
  if (!model) co_return unexpected(executor_error::fatal("load_failed"));

  auto [sender, stream] = gateway::make_event_channel();
  // A deadline of 0 ms becomes 1 ms, so the task never starts already expired.
  local_engine_task task{
      runtime_,
      std::move(*model),
      std::move(*prompt),
      runtime::engine_sampling{request.seed, request.temperature, request.top_p, request.top_k},
      request.max_tokens,
      std::chrono::milliseconds(std::max<std::uint32_t>(request.deadline_ms, 1)),
      telemetry_,
      queue_,
      request.request_id,
  };
  // The task outlives this coroutine: it owns the sender and ends the stream when its frame goes.
  spawn_local_engine_task(co_await asio::this_coro::executor, std::move(task), std::move(sender));
  co_return std::move(stream);
}

}  // namespace cvn::node
