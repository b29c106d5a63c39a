#pragma once
// The task that runs one chat completion on the node's engine for the local
// executor: it reads the engine's token stream, gathers the engine's own
// text of sixteen tokens into each delta and sends the caller executor
// events through the request's unbounded channel. One task per request,
// spawned detached on the caller's io executor; it ends on its own and is
// never joined. Every engine call is a coroutine, so no step blocks an io
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/node/engine_queue.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::node {

// Tokens whose text goes out in one delta: fewer, larger events for the
// gateway and the peers, at the cost of holding the first text back.
inline constexpr std::size_t tokens_per_delta = 16;

struct local_engine_task {
  std::shared_ptr<runtime::inference_runtime> runtime;
  runtime::model_handle model;
  std::vector<std::uint32_t> prompt;
  runtime::engine_sampling sampling;
  std::uint32_t max_tokens = 0;
  std::chrono::milliseconds deadline{1};            // at least 1 ms, the wait for the engine included
  std::shared_ptr<telemetry::telemetry> telemetry;  // may be null
  // The queue in front of the engine, and the request's id there; without a
  // queue the task goes to the engine at once.
  std::shared_ptr<engine_queue> queue = nullptr;
  std::string request_id = {};
};

// Takes the request's turn at the engine first: while it waits, accepted
// with its place (position above 0) now and then, and an error event
// (engine_queue_deadline_code, not retryable) when its deadline passes
// before its turn. Then sends accepted (position 0), the text deltas
// (index 0, 1, …), then usage and done; or
// an error event (the engine failure's code with the number of tokens
// generated; "payload_too_large" when the engine refused the prompt as
// longer than its context; "context_full", retryable, when the context had
// no room left while it generated) that ends the sequence. Stops reading the engine
// as soon as the receiver is gone. The text is the engine's, byte for byte;
// the completion count and the finish reason are the engine's own where its
// last event gave them.
asio::awaitable<void> run_local_engine_task(local_engine_task task, gateway::event_sender events);

// Starts run_local_engine_task on `ex`; an escaped exception is recorded as
// "executor.task_failed".
void spawn_local_engine_task(const asio::any_io_executor& ex, local_engine_task task, gateway::event_sender events);

// The error event code of an engine failure, e.g. "engine_api_error".
std::string_view engine_failure_code(runtime::errc kind) noexcept;

}  // namespace cvn::node
