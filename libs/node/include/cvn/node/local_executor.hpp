#pragma once
// The node's executor over its own engine: checks that a request is for the
// profile the node serves, renders it as a ChatML prompt, tokenizes it and
// hands the completion to one engine task whose events the caller reads.
//
// Immutable once built and shared by the gateway and the serving sessions;
// execute may run concurrently from any io thread. Its requests take their
// turns at the engine through the node's engine queue, which is the one
// mutable thing it shares. A node without an engine or without a profile
// answers every request with no_eligible_peer; once the engine's supervisor
// has given up on it, every request is refused as retryable, at once, so
// that a requester turns to another peer instead of waiting on an engine
// that is gone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/gateway/executor.hpp"
#include "cvn/node/engine_queue.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

// The node's engine settings before the start fills in paths and backend:
// no paths, "cpu", threads and GPU layers left to the engine, 120 s health
// time-out, 4096 tokens of context.
runtime::engine_settings default_engine_settings();

class local_executor final : public gateway::executor {
 public:
  // `runtime` null: the node has no engine. `telemetry` may be null.
  // `given_up`: the supervisor's give-up of that engine, none when nothing
  // supervises it. `queue` null: requests go to the engine at once, side by
  // side.
  local_executor(std::optional<std::string> profile_id, std::shared_ptr<runtime::inference_runtime> runtime,
                 std::shared_ptr<telemetry::telemetry> telemetry,
                 std::optional<runtime::engine_give_up_receiver> given_up = std::nullopt,
                 std::shared_ptr<engine_queue> queue = nullptr);

  // Fails with no_eligible_peer (no engine, no profile), retryable (the
  // engine was given up on), or fatal "profile_mismatch", "tokenize_failed"
  // or "load_failed". The engine task runs on the caller's executor.
  asio::awaitable<result<gateway::event_stream, gateway::executor_error>> execute(
      gateway::execution_request request) override;

  const std::optional<std::string>& profile_id() const noexcept { return profile_id_; }

 private:
  const std::optional<std::string> profile_id_;
  const std::shared_ptr<runtime::inference_runtime> runtime_;
  const std::shared_ptr<telemetry::telemetry> telemetry_;
  const std::optional<runtime::engine_give_up_receiver> given_up_;
  const std::shared_ptr<engine_queue> queue_;
};

}  // namespace cvn::node
