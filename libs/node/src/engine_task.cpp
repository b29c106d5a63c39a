#include "cvn/node/engine_task.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace cvn::node {

namespace {

using gateway::event_sender;
namespace events = gateway::events;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
}

enum class batch_outcome { sent, held, stop };

// Turns the pending ids into one delta. Not final: a text that ends inside a
// character keeps the ids pending (up to max_carried_tokens) so the next
// batch decodes them together. Stop: a failure was sent or the receiver left.
// Awaited directly by the task, whose frame owns every referenced object.
asio::awaitable<batch_outcome> send_batch(runtime::inference_runtime& rt, std::vector<std::uint32_t>& pending,
                                          bool final, std::uint32_t& index, event_sender& out) {
  // Named arguments only: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto ids = pending;
  auto text = co_await rt.detokenize(std::move(ids));
  if (!text) {
    out.push(events::error{"detokenize_failed", false, std::nullopt});
    co_return batch_outcome::stop;
  }
  if (!final && pending.size() < max_carried_tokens && ends_inside_character(*text)) {
    co_return batch_outcome::held;
  }
  pending.clear();
  if (!out.push(events::text_delta{std::move(*text), index})) co_return batch_outcome::stop;
  ++index;
  co_return batch_outcome::sent;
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

bool ends_inside_character(std::string_view text) noexcept {
  if (text.ends_with(replacement_character)) return true;
  // Look back over at most three continuation bytes for the lead byte.
  std::size_t back = 0;
  while (back < text.size() && back < 4) {
    const auto c = static_cast<unsigned char>(text[text.size() - 1 - back]);
    ++back;
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return back < need;
  }
  return false;
}

asio::awaitable<void> run_local_engine_task(local_engine_task task, event_sender out) {
  const auto prompt_tokens = static_cast<std::uint32_t>(task.prompt.size());
  auto& rt = *task.runtime;
  auto stream = rt.decode_stream_events(task.model, std::move(task.prompt), task.sampling, task.max_tokens,
                                        task.deadline);
  out.push(events::accepted{0, 0});
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::uint32_t> pending;
  pending.reserve(max_carried_tokens + detokenize_batch_tokens);
  std::size_t fresh = 0;  // ids added since the last detokenize
  std::uint32_t count = 0;
  std::uint32_t index = 0;
  std::optional<runtime::stream_done> timings;

  for (;;) {
    // Nobody reads any more: closing the stream makes the engine stop.
    if (!out.receiver_alive()) co_return;
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      const auto& e = item->error();
      const auto code = engine_failure_code(e.kind);
      if (task.telemetry) {
        const std::string status = e.kind == runtime::errc::api ? std::to_string(e.status) : "0";
        const std::string detail_bytes = std::to_string(display_text(e).size());
        task.telemetry->record_event(telemetry::telemetry_level::warn, "executor.decode_failed",
                                     {{"code", code}, {"status", status}, {"detail_bytes", detail_bytes}});
      }
      out.push(events::error{std::string(code), false, count});
      co_return;
    }
    if (const auto* t = std::get_if<runtime::stream_token>(&**item)) {
      ++count;
      pending.push_back(t->id);
      if (++fresh == detokenize_batch_tokens) {
        fresh = 0;
        if (co_await send_batch(rt, pending, false, index, out) == batch_outcome::stop) co_return;
      }
    } else {
      timings = std::get<runtime::stream_done>(**item);
    }
  }
  stream.reset();

  if (!pending.empty() && co_await send_batch(rt, pending, true, index, out) == batch_outcome::stop) co_return;
  out.push(events::usage{prompt_tokens, count, timings ? timings->prompt_ms : 0.0,
                         timings ? timings->predicted_ms : elapsed_ms(start)});
  out.push(events::done{count >= task.max_tokens ? gateway::finish_reason::length : gateway::finish_reason::stop});
}

void spawn_local_engine_task(const asio::any_io_executor& ex, local_engine_task task, event_sender events) {
  auto recorder = task.telemetry;
  asio::co_spawn(ex, run_local_engine_task(std::move(task), std::move(events)), [recorder](std::exception_ptr e) {
    // The task's sender died with its frame, so the caller saw the stream end.
    if (e && recorder) recorder->record_event(telemetry::telemetry_level::error, "executor.task_failed");
  });
}

}  // namespace cvn::node
