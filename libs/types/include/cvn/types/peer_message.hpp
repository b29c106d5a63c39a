#pragma once
// The serving protocol's one message type. Every frame of a serving stream
// carries one message as a JSON object with exactly one member: the tag,
// whose value is the kind's body record.
//
// Writing is compact, members in declaration order, an absent optional
// member (`seed`, `job_receipt`) left out. Reading accepts members in any
// order, skips unknown members (any value, any depth), refuses a repeated
// member, reports the first absent required member in declaration order,
// takes null as absent for an optional member, and also accepts a body as
// the array of its member values. The frame codec reads a payload that is
// not exactly one of these messages as a plain JSON value instead, so the
// reader refuses everything else.
//
// Pure functions of their input; any thread may call them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/job_receipt.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/peer_records.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

struct handshake {
  std::string protocol_version;
  std::string peer_id;
  std::string installation_id;
  std::string profile_id;
  std::string runtime_name;
  std::string runtime_build;
  std::string ts;
  std::string nonce;
  std::string signature;

  friend bool operator==(const handshake&, const handshake&) = default;
};

struct handshake_ack {
  bool ok = false;
  std::string error_code;  // a text whatever `ok` holds, never null
  std::uint32_t queue_position = 0;
  std::uint32_t eta_ms = 0;

  friend bool operator==(const handshake_ack&, const handshake_ack&) = default;
};

struct inference_request {
  std::string request_id;
  std::string profile_id;
  std::string capability_token;  // the requester's eligibility lease token
  std::vector<chat_message> messages;
  ::cvn::sampling sampling;
  std::uint32_t max_tokens = 0;
  std::uint32_t deadline_ms = 0;
  bool stream = false;

  friend bool operator==(const inference_request&, const inference_request&) = default;
};

struct token_delta {
  std::string request_id;
  std::string delta;
  std::uint32_t index = 0;

  friend bool operator==(const token_delta&, const token_delta&) = default;
};

// Belongs to the request of the stream that carries it.
struct usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t prefill_ms = 0;
  std::uint32_t decode_ms = 0;

  friend bool operator==(const usage&, const usage&) = default;
};

// The most characters of a stream_error's code or message that a node sends,
// or shows and logs of one it receives: the text is the sender's own, and a
// peer could make it as long as a frame.
inline constexpr std::size_t stream_error_text_chars = 200;

struct stream_error {
  std::string request_id;
  std::string code;  // any text; senders use snake_case error codes
  std::string message;
  bool retryable_peer_hint = false;

  friend bool operator==(const stream_error&, const stream_error&) = default;
};

struct cancelled {
  std::string request_id;
  std::string reason;

  friend bool operator==(const cancelled&, const cancelled&) = default;
};

struct completed {
  std::string request_id;
  std::string finish_reason;
  std::optional<::cvn::job_receipt> job_receipt;

  friend bool operator==(const completed&, const completed&) = default;
};

struct cancel {
  std::string request_id;
  std::string reason;

  friend bool operator==(const cancel&, const cancel&) = default;
};

struct receipt_ack {
  std::string request_id;

  friend bool operator==(const receipt_ack&, const receipt_ack&) = default;
};

struct accepted {
  std::string request_id;
  std::uint32_t queue_position = 0;
  std::uint32_t eta_ms = 0;

  friend bool operator==(const accepted&, const accepted&) = default;
};

// "ping" from the round-trip probe, "pong" with the same nonce in answer.
struct control {
  std::string kind;
  std::string nonce;

  friend bool operator==(const control&, const control&) = default;
};

// The variant index is the kind's index in peer_message_tags.
using peer_message = std::variant<handshake, handshake_ack, inference_request, token_delta, usage, stream_error,
                                  cancelled, completed, cancel, receipt_ack, accepted, control>;

inline constexpr std::array<std::string_view, 12> peer_message_tags = {
    "handshake", "handshake_ack", "inference_request", "token_delta", "usage",       "stream_error",
    "cancelled", "completed",     "cancel",            "receipt_ack", "accepted",    "control"};

inline constexpr std::array<std::string_view, 12> peer_message_record_names = {
    "Handshake", "HandshakeAck", "InferenceRequest", "TokenDelta", "Usage",    "StreamError",
    "Cancelled", "Completed",    "Cancel",           "ReceiptAck", "Accepted", "Control"};

// The body record's name of a message ("InferenceRequest"), for texts such
// as "expected InferenceRequest, got {}".
constexpr std::string_view wire_message_kind_name(const peer_message& m) noexcept {
  return peer_message_record_names[m.index()];
}

// Appends the compact JSON of the message. Never fails; a non-finite
// sampling double is written as null (which readers refuse).
void encode_peer_message(const peer_message& m, std::string& out);

// Reads one whole frame payload. Nesting is bounded at 127 levels, the outer
// object counted; skipped values do not count. The error's text carries the
// line and column of the fault.
result<peer_message, json_error> decode_peer_message(std::string_view payload);
result<peer_message, json_error> decode_peer_message(std::span<const std::byte> payload);

// The kind index whose tag equals `name` exactly, or the unknown-variant
// error listing the twelve tags.
result<std::size_t, json_error> peer_message_tag(std::string_view name);

}  // namespace cvn
