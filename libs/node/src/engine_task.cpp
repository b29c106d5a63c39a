#include "cvn/node/engine_task.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "cvn/runtime/llama_cpp_client.hpp"

namespace cvn::node {

namespace {

using gateway::event_sender;
namespace events = gateway::events;

// The failure code of a prompt the engine refused as longer than its
// context: the code the gateway and the serving side give a prompt that is
// too large.
constexpr std::string_view prompt_too_long_code = "payload_too_large";

double engine_elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
}

std::uint32_t saturating_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

std::string_view engine_failure_code(runtime::errc kind) noexcept {
  switch (kind) {
    case runtime::errc::unsupported: return "engine_unsupported";
    case runtime::errc::http: return "engine_transport";
    case runtime::errc::timeout: return "deadline_exceeded";
    case runtime::errc::api: return "engine_api_error";
    case runtime::errc::malformed_response: return "engine_malformed_response";
    case runtime::errc::invalid_profile: return "engine_invalid_profile";
    case runtime::errc::token_out_of_range: return "engine_token_out_of_range";
    case runtime::errc::cancelled: return "cancelled";
    case runtime::errc::not_loaded: return "engine_not_loaded";
    case runtime::errc::invalid_descriptor: return "engine_invalid_descriptor";
  }
  return "engine_transport";
}

asio::awaitable<void> run_local_engine_task(local_engine_task task, event_sender out) {
  const auto prompt_tokens = static_cast<std::uint32_t>(task.prompt.size());
  auto& rt = *task.runtime;
  // The deadline is the whole answer's: a wait for the engine spends it.
  const auto deadline = std::chrono::steady_clock::now() + task.deadline;
  std::optional<engine_turn> turn;
  if (task.queue) {
    auto waiting = task.queue->wait_turn(engine_job{task.request_id, task.max_tokens}, deadline, std::move(out));
    queue_wait waited = co_await std::move(waiting);
    out = std::move(waited.events);
    if (!waited.turn) {
      if (waited.exit == queue_exit::deadline) {
        out.push(events::error{std::string(engine_queue_deadline_code), false, std::nullopt,
                               "the engine was busy until the request's deadline"});
      }
      co_return;
    }
    turn = std::move(waited.turn);
    // Gone while its turn came: the engine is handed on untouched.
    if (!out.receiver_alive()) co_return;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto stream = rt.decode_stream_events(task.model, std::move(task.prompt), task.sampling, task.max_tokens,
                                        std::max(left, std::chrono::milliseconds(1)));
  out.push(events::accepted{0, 0});
  const auto start = std::chrono::steady_clock::now();

  std::string pending;    // the engine's text of the tokens since the last delta
  std::size_t fresh = 0;  // tokens since the last delta
  std::uint32_t count = 0;
  std::uint32_t index = 0;
  std::optional<runtime::stream_done> timings;
  auto send_delta = [&] {
    fresh = 0;
    const bool sent = out.push(events::text_delta{std::exchange(pending, {}), index});
    ++index;
    return sent;
  };

  for (;;) {
    // Nobody reads any more: closing the stream makes the engine stop.
    if (!out.receiver_alive()) co_return;
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      const auto& e = item->error();
      const bool full = runtime::context_filled(e);
      const auto code = runtime::exceeds_context(e) ? prompt_too_long_code
                        : full                      ? gateway::context_full_code
                                                    : engine_failure_code(e.kind);
      if (task.telemetry) {
        const std::string status = e.kind == runtime::errc::api ? std::to_string(e.status) : "0";
        const std::string detail_bytes = std::to_string(display_text(e).size());
        task.telemetry->record_event(telemetry::telemetry_level::warn, "executor.decode_failed",
                                     {{"code", code}, {"status", status}, {"detail_bytes", detail_bytes}});
      }
      out.push(events::error{std::string(code), full, count});
      co_return;
    }
    if (auto* t = std::get_if<runtime::stream_token>(&**item)) {
      ++count;
      if (turn) turn->note_generated(count);
      pending += t->text;
      if (++fresh == tokens_per_delta && !send_delta()) co_return;
    } else {
      timings = std::get<runtime::stream_done>(**item);
    }
  }
  // The engine is done with the request: the next one may have it while
  // this one's last events go out.
  stream.reset();
  turn.reset();

  if (fresh > 0 && !send_delta()) co_return;
  // The engine's own count and reason where it gave them: it may have
  // generated tokens it reported no event for.
  const std::uint32_t completion = timings ? std::max(count, saturating_u32(timings->predicted_n)) : count;
  auto reason = completion >= task.max_tokens ? gateway::finish_reason::length : gateway::finish_reason::stop;
  if (timings && timings->stop) {
    reason = *timings->stop == runtime::engine_stop::token_limit ? gateway::finish_reason::length
                                                                  : gateway::finish_reason::stop;
  }
  out.push(events::usage{prompt_tokens, completion, timings ? timings->prompt_ms : 0.0,
                         timings ? timings->predicted_ms : engine_elapsed_ms(start)});
  out.push(events::done{reason});
}

void spawn_local_engine_task(const asio::any_io_executor& ex, local_engine_task task, event_sender events) {
  auto recorder = task.telemetry;
  asio::co_spawn(ex, run_local_engine_task(std::move(task), std::move(events)), [recorder](std::exception_ptr e) {
    // The task's sender died with its frame, so the caller saw the stream end.
    if (e && recorder) recorder->record_event(telemetry::telemetry_level::error, "executor.task_failed");
  });
}

}  // namespace cvn::node
