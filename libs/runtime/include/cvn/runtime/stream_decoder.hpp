#pragma once
// The pure parts of a streamed decode: framing server-sent events out of
// body pieces, reading one event into at most one stream item, the sampling
// members of a completion request and the resolution of a reported token
// against the vocabulary. No I/O; the client's stream drives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/runtime/engine_records.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/throughput_record.hpp"
#include "cvn/runtime/token_vocabulary.hpp"

namespace cvn::runtime {

// Pending bytes that have not formed a whole event yet are capped: a server
// that never ends an event cannot grow the buffer without bound. One event
// carries one token's JSON (well under 4 KiB); 1 MiB leaves room for
// anything a working server sends.
constexpr std::size_t max_pending_event_bytes = 1 << 20;

// Cuts events out of the body: an event ends at the first "\n\n" or
// "\r\n\r\n", whichever starts first.
class sse_event_buffer {
 public:
  void append(std::string_view piece) { buffer_.append(piece); }
  // The next whole event's text without its end, or nothing yet.
  std::optional<std::string> next_event();
  std::size_t pending() const noexcept { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // consumed prefix, dropped lazily
};

// The state one stream carries from event to event.
struct decode_stream_state {
  std::optional<stream_done> held_timings;
  std::optional<engine_stop> stop;  // the engine's finish reason, once given
  std::optional<std::uint32_t> eos;
  std::uint32_t max_tokens = 0;
  std::uint32_t emitted = 0;
  bool stopped = false;    // the end-of-generation token was seen
  bool done = false;       // the next poll ends the stream
  bool finalised = false;  // timings received, or the end processed
};

// What one event gives.
struct chunk_outcome {
  std::optional<stream_item> item;
  bool end_marker = false;
};

// Reads one event text. Updates `state` and, from timings, `throughput`.
chunk_outcome parse_stream_chunk(decode_stream_state& state, std::string_view event_text,
                                 const token_vocabulary* vocab, throughput_record& throughput);

// Sets the sampling members of a completion request body.
void write_sampling_members(nlohmann::json& body, const engine_sampling& sampling);

// Resolves one reported token against the vocabulary (steps shared with the
// single-step decode): an entry the vocabulary knows gives its id, unless
// the server's id names a different token; an unknown one gives the
// server's id, or nothing when the server sent none.
runtime_result<std::optional<std::uint32_t>> resolve_known_entry(const token_vocabulary& vocab,
                                                                 const logprob_entry& entry);

// The stream's resolution: also the cases without a vocabulary or without
// any representation of the token.
runtime_result<std::uint32_t> resolve_logprob_entry(const token_vocabulary* vocab,
                                                    const logprob_entry& entry);

// The decode rate from a token count over `ms` milliseconds; nothing for a
// zero, negative or unusable duration.
std::optional<double> tokens_per_ms(std::uint64_t tokens, double ms);

}  // namespace cvn::runtime
