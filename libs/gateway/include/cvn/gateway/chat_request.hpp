#pragma once
// The chat completions request of the gateway: reading the body, refusing
// what cannot be served, clamping every generation setting into the gateway's
// bounds and building the executor request. Pure apart from the request id
// and the request log lines it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/gateway/executor.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::gateway {

// The prompt, deadline and token limits are the node's serving limits
// (serving_limits.hpp); a model the list does not name gets the most tokens
// any request may ask for, and a request without a deadline the longest.
constexpr std::uint32_t default_max_tokens_cap = max_generated_tokens;
constexpr std::uint32_t default_deadline_ms = max_deadline_ms;
constexpr std::uint32_t default_top_k = 40;
constexpr std::uint32_t max_top_k = 200;
// Deepest nesting of arrays and objects the body reader follows.
constexpr std::size_t max_body_depth = 127;

// One entry of the gateway's model list.
struct served_model {
  std::string id;
  std::uint32_t max_tokens_cap = default_max_tokens_cap;
};

// The request body as read; absent members stay absent.
struct chat_completions_body {
  std::string model;
  std::vector<chat_message> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> deadline_ms;
};

// Why a body could not be read: the first problem and where reading stopped
// (line from 1, column in bytes from the line's start).
struct body_error {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<description> at line L column C"
  std::string text() const;
};

// Reads one JSON value holding a chat completions body: an object (unknown
// members skipped, duplicates refused) or its positional array of nine.
result<chat_completions_body, body_error> read_chat_completions_body(std::string_view bytes);

// One changed setting: the member and the decimal text of the value put in.
struct applied_clamp {
  std::string field;
  std::string value;
  friend bool operator==(const applied_clamp&, const applied_clamp&) = default;
};

// A request the executor can run, with what the replies need of it.
struct prepared_chat {
  execution_request request;  // carries the request id and the model as profile_id
  std::vector<applied_clamp> clamps;
  std::size_t prompt_bytes = 0;
};

// The codes of a refusal before execution; display_text is the code the
// error body carries.
enum class chat_refusal_code { invalid_body = 1, payload_too_large };

constexpr std::string_view display_text(chat_refusal_code c) noexcept {
  switch (c) {
    case chat_refusal_code::invalid_body: return "invalid_body";
    case chat_refusal_code::payload_too_large: return "payload_too_large";
  }
  return "invalid_body";
}

// A refusal before execution; always status 400 and not retryable.
struct chat_refusal {
  chat_refusal_code code = chat_refusal_code::invalid_body;
  std::string message;
  std::size_t prompt_bytes = 0;  // payload_too_large only
};

// Checks and clamps a read body (in this order: empty conversation, prompt
// size, deadline_ms, max_tokens, temperature, top_p, top_k). Writes no log
// line; the caller gives the request id.
result<prepared_chat, chat_refusal> normalize_chat_request(chat_completions_body body,
                                                           const std::vector<served_model>& models,
                                                           std::string request_id);

// The whole first half of the chat handler: reads, normalises, draws a
// request id and writes the request.rejected / request.normalized /
// request.clamped log lines.
result<prepared_chat, chat_refusal> prepare_chat_request(std::string_view body_bytes,
                                                         const std::vector<served_model>& models);

// The x-cvn-clamped header value ("field=value, field=value"); nothing when
// there are no clamps.
std::optional<std::string> build_clamp_header(const std::vector<applied_clamp>& clamps);

// A random version-4 UUID in its 36-character lower-case form.
std::string new_request_id();

}  // namespace cvn::gateway
