#pragma once
// The one interface through which the node drives an inference engine, and
// the records it exchanges. Implementations are shared (std::shared_ptr) and
// every operation may run concurrently with the others; the asynchronous ones
// are coroutines that run on the caller's executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cvn/runtime/runtime_error.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

template <class T>
using runtime_result = cvn::result<T, runtime_error>;

// The engine's identity. Validated on construction through make().
struct runtime_descriptor {
  std::string name;
  std::string version;     // not empty
  std::string build_hash;  // 64 lowercase hex digits

  static runtime_result<runtime_descriptor> make(std::string name, std::string version,
                                                 std::string build_hash);
};

// A loaded profile. The engine server client hands these out and does not
// read them back: one server serves one model.
//
// `context_tokens` is the most tokens one request may hold, prompt and reply
// together, as the engine reports it when loading: its context split among
// the sequences it serves side by side and capped by the model's training
// context. Absent when the engine does not say.
struct model_handle {
  std::string profile_id;
  std::uint64_t handle = 0;
  std::optional<std::uint32_t> context_tokens = std::nullopt;
};

// The result of a prefill: the SHA-256 of the token ids (4 bytes little
// endian each) in lowercase hex, and the span [start, end).
struct prefix_span {
  std::string prefix_hash;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const prefix_span&, const prefix_span&) = default;
};

struct engine_sampling {
  std::optional<std::uint64_t> seed;
  float temperature = 1.0F;
  float top_p = 1.0F;
  std::uint32_t top_k = 40;
};

// The engine's last measured speeds; 0.0 until first measured. Each
// measurement replaces the previous value of its field.
struct measured_throughput {
  double prefill_tokens_per_ms = 0.0;
  double decode_tokens_per_ms = 0.0;
  friend bool operator==(const measured_throughput&, const measured_throughput&) = default;
};

// One generated token, already checked against the vocabulary; never the
// end-of-generation token. `text` is the engine's own text of the event
// that reported it, byte for byte. The engine holds back a token that ends
// inside a character and reports no entry of its own for it: the next
// event's text then starts with that token's bytes, so the text of the
// stream is whole even where an id is missing.
struct stream_token {
  std::uint32_t id = 0;
  std::string text;
  friend bool operator==(const stream_token&, const stream_token&) = default;
};

// Why the engine ended a generation, as its last event says: the end of the
// text (an end-of-generation token or a stop word) or the token limit.
enum class engine_stop { end_of_text, token_limit };

// The last timings the server reported; members it left out are 0.
// `predicted_n` is the engine's own count of generated tokens, which may be
// more than the tokens the stream yielded (see stream_token).
struct stream_done {
  std::uint64_t prompt_n = 0;
  double prompt_ms = 0.0;
  std::uint64_t predicted_n = 0;
  double predicted_ms = 0.0;
  std::optional<engine_stop> stop;  // absent when the engine named none
  friend bool operator==(const stream_done&, const stream_done&) = default;
};

using decode_stream_event = std::variant<stream_token, stream_done>;
using stream_item = runtime_result<decode_stream_event>;

// A streamed decode owned by one consumer. next() yields items in order and
// then nothing; it must not be called again after it gave nothing.
// Destroying the stream closes its connection, which makes the engine stop
// generating for it.
class decode_stream {
 public:
  virtual ~decode_stream() = default;
  virtual asio::awaitable<std::optional<stream_item>> next() = 0;
};

class inference_runtime {
 public:
  virtual ~inference_runtime() = default;

  virtual runtime_descriptor descriptor() const = 0;
  virtual asio::awaitable<runtime_result<model_handle>> load(std::string profile_id) = 0;
  virtual asio::awaitable<runtime_result<std::vector<std::uint32_t>>> tokenize(std::string text) = 0;
  virtual asio::awaitable<runtime_result<std::string>> detokenize(std::vector<std::uint32_t> ids) = 0;
  virtual asio::awaitable<runtime_result<prefix_span>> prefill(model_handle model,
                                                               std::vector<std::uint32_t> ids) = 0;
  virtual asio::awaitable<runtime_result<std::uint32_t>> decode_step(
      model_handle model, std::vector<std::uint32_t> prefix, engine_sampling sampling) = 0;
  virtual asio::awaitable<runtime_result<std::vector<std::uint32_t>>> decode(
      model_handle model, std::vector<std::uint32_t> prompt, engine_sampling sampling,
      std::uint32_t max_tokens, std::chrono::nanoseconds time_limit) = 0;
  // Returns at once without I/O; the request goes out on the first next().
  virtual std::unique_ptr<decode_stream> decode_stream_events(
      model_handle model, std::vector<std::uint32_t> prompt, engine_sampling sampling,
      std::uint32_t max_tokens, std::chrono::nanoseconds time_limit) = 0;
  virtual measured_throughput throughput() const = 0;
  // Asks the engine to stop `task`; resumes within about 2 s even when the
  // engine does not answer.
  virtual asio::awaitable<runtime_result<void>> cancel(task_id task) = 0;
  virtual asio::awaitable<runtime_result<std::vector<std::uint32_t>>> decode_steps(
      model_handle model, std::vector<std::uint32_t> prefix, std::uint32_t n) = 0;
};

}  // namespace cvn::runtime
