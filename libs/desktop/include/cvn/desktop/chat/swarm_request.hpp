#pragma once
// The request a swarm chat turn sends, and the reader of the answer's
// events. The same request form goes to the chosen peer and, on a fallback,
// to the node's own executor; the same reader takes either answer to its
// end, handing every text delta to the page as it arrives.
//
// Synchronous building; the reader runs in the turn's task and owns the
// stream it is given until it returns.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view swarm_request_id_prefix = "chat-";
inline constexpr std::uint32_t swarm_default_max_tokens = 256;
inline constexpr std::uint32_t swarm_deadline_ms = 120'000;
inline constexpr std::uint32_t swarm_top_k = 40;
// The reader's error for an answer that stopped before its end event.
inline constexpr std::string_view stream_ended_early_text = "stream ended without completion";

// "chat-" and 32 lowercase hex digits of fresh random bytes for each call;
// top_p 1.0, top_k 40, no seed, 120 s deadline, streamed; max_tokens 256
// when the page gave none; no capability token without a lease.
gateway::execution_request build_swarm_inference_request(std::string profile_id, std::optional<std::string> lease,
                                                         const std::vector<chat_turn>& messages, float temperature,
                                                         std::optional<std::uint32_t> max_tokens);

struct swarm_answer {
  std::string text;  // every delta, in order
  std::uint32_t completion_tokens = 0;  // from the last usage event; 0 without one
};

using swarm_delta_sink = std::function<void(std::string_view delta)>;

// How a drained answer stream stopped.
enum class stream_end {
  done,         // its end event came
  error_event,  // an error event came first
  ended_early,  // the stream stopped before either
};

// Everything a stream said up to where it stopped: the text is kept
// whatever the end, so each reader decides what a cut answer is worth.
struct drained_stream {
  std::string text;  // every delta, in order
  std::uint32_t completion_tokens = 0;  // from the last usage event; 0 without one
  stream_end end = stream_end::ended_early;
  // When it ended on an error event: the event's message, or its code when
  // it came without one.
  std::string error_text;
};

// Reads events until the end event, an error event or the stream's end,
// handing each text delta to `emit` (when set) before adding it. The one
// loop every answer of a chat route is read with.
asio::awaitable<drained_stream> drain_chat_stream(gateway::event_stream stream, swarm_delta_sink emit);
asio::awaitable<drained_stream> drain_chat_stream(node::remote_stream stream, swarm_delta_sink emit);

// Why a stream gave no whole answer.
enum class stream_errc {
  error_event = 1,  // an error event came before the end event
  ended_early,      // the stream stopped before either
};

struct stream_failure {
  stream_errc code = stream_errc::ended_early;
  std::string event_text;  // error_event: as drained_stream::error_text
};

// The error event's text, or "stream ended without completion".
std::string display_text(const stream_failure& failure);

// Reads to the end event and answers the whole text, or why there is none
// (the text read so far is dropped). Each text delta goes to `emit` before
// it is added; deltas already emitted stay emitted whatever follows.
asio::awaitable<result<swarm_answer, stream_failure>> chat_stream_to_end(gateway::event_stream stream,
                                                                         swarm_delta_sink emit);
asio::awaitable<result<swarm_answer, stream_failure>> chat_stream_to_end(node::remote_stream stream,
                                                                         swarm_delta_sink emit);

}  // namespace cvn::desktop
