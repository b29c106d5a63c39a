#pragma once
// The node's one executor and the types it exchanges with its callers (the
// gateway's chat handler and the serving sessions): a request goes in, and
// either an unbounded stream of events comes back or the call fails at once
// with an executor_error.
//
// The interface lives here, in the gateway, so that the gateway can call it
// without knowing the node; the node, which sits above the gateway,
// implements it over its local engine, over a cloud provider and over remote
// peers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/types/asio.hpp"
#include "cvn/types/async_queue.hpp"
#include "cvn/types/result.hpp"

namespace cvn::gateway {

struct chat_message {
  std::string role;
  std::string content;
  friend bool operator==(const chat_message&, const chat_message&) = default;
};

struct execution_request {
  std::string request_id;
  std::string profile_id;
  std::vector<chat_message> messages;
  float temperature = 1.0f;
  float top_p = 1.0f;
  std::uint32_t top_k = 40;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> capability_token;  // a peer's lease token; the gateway sets none
  std::uint32_t max_tokens = 0;
  std::uint32_t deadline_ms = 0;
  bool stream = false;  // the caller's wish; executors do not read it
};

enum class finish_reason { stop, length, cancelled, error };

// The wire text of a finish reason ("stop", "length", "cancelled", "error").
constexpr std::string_view finish_reason_text(finish_reason r) noexcept {
  switch (r) {
    case finish_reason::stop: return "stop";
    case finish_reason::length: return "length";
    case finish_reason::cancelled: return "cancelled";
    case finish_reason::error: return "error";
  }
  return "error";
}

// The finish reason's own name ("Stop", "Length", "Cancelled", "Error"), the
// form texts and log lines of the node show.
constexpr std::string_view finish_reason_name(finish_reason r) noexcept {
  switch (r) {
    case finish_reason::stop: return "Stop";
    case finish_reason::length: return "Length";
    case finish_reason::cancelled: return "Cancelled";
    case finish_reason::error: return "Error";
  }
  return "Error";
}

namespace events {
// The request was admitted; a local engine sends position 0, estimate 0.
struct accepted {
  std::uint32_t queue_position = 0;
  std::uint64_t eta_ms = 0;
};
// The next piece of answer text (possibly empty), UTF-8: a producer that
// decodes in pieces carries a character split between pieces to the next.
struct text_delta {
  std::string text;
  std::uint32_t index = 0;
};
// Token counts and timings (milliseconds) of the answer.
struct usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
};
// The answer is complete.
struct done {
  finish_reason reason = finish_reason::stop;
};
// The answer failed after the stream began; ends the stream. `code` is the
// stable name callers branch on; `message` says what happened in words
// where the producer has some (a serving peer's refusal, a broken
// transport), and is empty where the code is all there is.
struct error {
  std::string code;
  bool retryable = false;
  std::optional<std::uint32_t> server_interrupted_after;  // tokens a remote server had sent
  // Defaulted so that producers with a code alone may name only the first
  // three members without a missing-initialiser warning.
  std::string message{};
};
}  // namespace events

// The error code of an answer cut short because the engine's context had no
// room left for it: an engine that shares one context among its sequences
// fills up when several run at once. Retryable: a later attempt may find
// the room free.
inline constexpr std::string_view context_full_code = "context_full";

using executor_event =
    std::variant<events::accepted, events::text_delta, events::usage, events::done, events::error>;

// The consumer's end of an executor's events. Dropping it tells the producer
// that nobody reads any more.
using event_stream = queue_receiver<executor_event>;
using event_sender = queue_sender<executor_event>;

inline std::pair<event_sender, event_stream> make_event_channel() {
  return make_async_queue<executor_event>();
}

// Why execute ended without an event stream.
struct executor_error {
  enum class kind { no_eligible_peer, retryable, fatal };
  kind what = kind::fatal;
  std::optional<std::string> peer_hint;  // retryable only
  std::string message;                   // fatal only; serves as an error code

  static executor_error no_eligible_peer() { return {kind::no_eligible_peer, std::nullopt, {}}; }
  static executor_error retryable(std::optional<std::string> hint = std::nullopt) {
    return {kind::retryable, std::move(hint), {}};
  }
  static executor_error fatal(std::string m) { return {kind::fatal, std::nullopt, std::move(m)}; }
};

// The error's text, e.g. "retryable executor failure (peer hint: None)".
std::string display_text(const executor_error& e);

// The stable code of a failure: "no_peer", "executor_retryable" or the fatal
// message itself.
std::string executor_error_code(const executor_error& e);

// An optional text as None or Some("...") with quotes, backslashes and
// control characters escaped; the form of hints in texts and log lines.
std::string debug_option(const std::optional<std::string>& v);
std::string debug_option(const std::optional<std::uint32_t>& v);

// The ChatML prompt of a conversation, ending with the assistant's open turn.
std::string chatml_prompt(const std::vector<chat_message>& messages);
// Its length in bytes, without building it.
std::size_t chatml_prompt_bytes(const std::vector<chat_message>& messages);

// Runs chat requests. Shared by the gateway and the serving sessions and used
// by many requests at once from any executor thread; implementations hold no
// mutable state of their own beyond what is safe to share.
class executor {
 public:
  virtual ~executor() = default;
  // Runs one request. The request is owned by the call; the returned stream
  // resumes its consumer on the consumer's own executor.
  virtual asio::awaitable<result<event_stream, executor_error>> execute(execution_request request) = 0;
};

}  // namespace cvn::gateway
