/*
 * Builds the streaming inference request of a swarm turn and reads an event stream, local or
 * remote, into text and a completion count. Every request gets a fresh id built from random hex
 * or, when the random source fails, from a process counter and the clock. drain sends each text
 * delta to the sink as it arrives and stops at done, at an error event or at the stream's end.
 * read_to_end turns that outcome into an answer or a stream_failure, which display_text renders.
 */
#include "cvn/desktop/chat/swarm_request.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <variant>

#include "cvn/types/random.hpp"

namespace cvn::desktop {
namespace {

constexpr std::size_t request_id_random_bytes = 16;

// Distinct ids even when the system's random source fails: a process
// counter and the clock.
std::string fallback_request_hex() {
  // The counter gives distinct ids within the process even when the clock repeats. It fills 16 hex
  // digits, and the clock fills 16 more, so the length matches 16 random bytes in hex; the buffer
  // has one more byte for the terminator.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char buf[2 * request_id_random_bytes + 1];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(now));
  return buf;
}

// Both stream kinds answer next() with the next event or none at the end.
template <class Stream>
asio::awaitable<drained_stream> drain(Stream stream, swarm_delta_sink emit) {
  drained_stream out;
  while (true) {
    // Events of any kind other than the four handled below are skipped.
    auto next = stream.next();
    std::optional<gateway::executor_event> ev = co_await std::move(next);
    // When the stream ends without a done event, out.end keeps its default value.
    if (!ev) co_return out;
    if (auto* delta = std::get_if<gateway::events::text_delta>(&*ev)) {
      // The delta goes to the sink before it is appended; an empty sink is skipped.
      if (emit) emit(delta->text);
      out.text += delta->text;
    } else if (auto* u = std::get_if<gateway::events::usage>(&*ev)) {
      // A later usage event replaces an earlier count.
      out.completion_tokens = u->completion_tokens;
    } else if (std::holds_alternative<gateway::events::done>(*ev)) {
      out.end = stream_end::done;
      co_return out;
    } else if (auto* e = std::get_if<gateway::events::error>(&*ev)) {
      out.end = stream_end::error_event;
      // Uses the message, or the error code when the message is empty.
      out.error_text = e->message.empty() ? std::move(e->code) : std::move(e->message);
      co_return out;
    }
  }
}

template <class Stream>
asio::awaitable<result<swarm_answer, stream_failure>> read_to_end(Stream stream, swarm_delta_sink emit) {
  auto draining = drain(std::move(stream), std::move(emit));
  drained_stream got = co_await std::move(draining);
  switch (got.end) {
    case stream_end::done: {
      swarm_answer answer{std::move(got.text), got.completion_tokens};
      co_return answer;
    }
    case stream_end::error_event: co_return unexpected(stream_failure{stream_errc::error_event, std::move(got.error_text)});
    // Ending early, and any value outside the enum, yield an ended_early failure with no text.
    case stream_end::ended_early: break;
  }
  co_return unexpected(stream_failure{stream_errc::ended_early, {}});
}

}  // namespace

gateway::execution_request build_swarm_inference_request(std::string profile_id, std::optional<std::string> lease,
                                                         const std::vector<chat_turn>& messages, float temperature,
                                                         std::optional<std::uint32_t> max_tokens) {
  gateway::execution_request r;
  auto hex = random_hex(request_id_random_bytes);
  // The id is the swarm prefix followed by 32 hex characters.
  r.request_id = std::string(swarm_request_id_prefix) + (hex ? *hex : fallback_request_hex());
  r.profile_id = std::move(profile_id);
  r.capability_token = std::move(lease);
  r.messages.reserve(messages.size());
  for (const auto& m : messages) r.messages.push_back({m.role, m.content});
  r.temperature = temperature;
  r.top_p = 1.0f;
  r.top_k = swarm_top_k;
  // No seed is set, so sampling is not pinned to a seed.
  r.seed = std::nullopt;
  // An unset max_tokens becomes swarm_default_max_tokens.
  r.max_tokens = max_tokens.value_or(swarm_default_max_tokens);
  r.deadline_ms = swarm_deadline_ms;
  r.stream = true;
  return r;
}

asio::awaitable<drained_stream> drain_chat_stream(gateway::event_stream stream, swarm_delta_sink emit) {
  return drain(std::move(stream), std::move(emit));
}

asio::awaitable<drained_stream> drain_chat_stream(node::remote_stream stream, swarm_delta_sink emit) {
  return drain(std::move(stream), std::move(emit));
}

std::string display_text(const stream_failure& failure) {
  switch (failure.code) {
    case stream_errc::error_event: return failure.event_text;
    case stream_errc::ended_early: return std::string(stream_ended_early_text);
  }
  // Reached only for a code outside the enum.
  return std::string(stream_ended_early_text);
}

asio::awaitable<result<swarm_answer, stream_failure>> chat_stream_to_end(gateway::event_stream stream,
                                                                         swarm_delta_sink emit) {
  return read_to_end(std::move(stream), std::move(emit));
}

asio::awaitable<result<swarm_answer, stream_failure>> chat_stream_to_end(node::remote_stream stream,
                                                                         swarm_delta_sink emit) {
  return read_to_end(std::move(stream), std::move(emit));
}

}  // namespace cvn::desktop
