#pragma once
// The setup assistant's exchange: one pure step function that decides
// everything about an assistant turn. It applies the call caps and the
// conversation rules, builds the request body from the gated machine facts,
// the short history and the user's redacted text, checks the body once more,
// asks for the one gateway call, and checks the model's reply. It reads no
// clock, draws no random numbers and does no I/O: time and the candidate
// conversation id come in the input, the call goes out as a Send step.
//
// The caller keeps the state under its backing's lock, runs one step at a
// time and puts the returned state back (assistant_backing.hpp). Wall-clock
// times are milliseconds since 1970-01-01 UTC; the call windows are UTC days
// and hours.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/assistant/assistant_config.hpp"
#include "cvn/desktop/assistant/assistant_egress.hpp"
#include "cvn/desktop/assistant/assistant_gap.hpp"
#include "cvn/desktop/assistant/assistant_hints.hpp"
#include "cvn/desktop/assistant/assistant_request.hpp"
#include "cvn/types/result.hpp"

namespace cvn::telemetry {
class telemetry;
}

namespace cvn::desktop::assistant {

inline constexpr std::uint64_t ms_per_day = 86'400'000;
inline constexpr std::uint64_t ms_per_hour = 3'600'000;
inline constexpr std::uint64_t default_max_response_bytes = 65'536;
// The keys of requests that ran out of time, kept for late answers.
inline constexpr std::size_t max_timed_out_requests = 16;
// The final check admits 64 history messages: 32 exchanges.
inline constexpr std::uint32_t max_history_exchanges_sent = 32;
inline constexpr std::size_t conversation_id_length = 16;
inline constexpr std::string_view reply_schema = "advisory-assistant/v1";

struct history_exchange {
  std::string user_text;   // as sent (redacted)
  std::string reply_text;  // as the model gave it
  friend bool operator==(const history_exchange&, const history_exchange&) = default;
};

struct request_key {
  std::string conversation_id;
  std::uint32_t turn = 0;
  friend bool operator==(const request_key&, const request_key&) = default;
};

struct in_flight_request {
  std::string conversation_id;
  std::string user_text;  // as sent
  std::uint64_t sent_ms = 0;
  std::uint32_t turn = 0;
  friend bool operator==(const in_flight_request&, const in_flight_request&) = default;
};

struct conversation_state {
  std::string id;  // 16 hex digits
  std::uint64_t last_activity_ms = 0;
  std::uint32_t turns = 0;  // turns answered in it
  friend bool operator==(const conversation_state&, const conversation_state&) = default;
};

struct assistant_state {
  std::vector<history_exchange> history;          // oldest first, at most history_turns_sent
  std::vector<request_key> timed_out_requests;    // newest last, at most 16, one per conversation
  std::optional<in_flight_request> in_flight;     // the request now at the gateway
  std::optional<conversation_state> conversation;  // the active conversation
  // Limits, from advisory.json.
  std::uint64_t idle_reset_ms = 0;
  std::uint32_t history_turns_sent = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint64_t request_timeout_ms = 0;
  std::uint32_t max_calls_per_day = 0;
  std::uint32_t max_calls_per_hour = 0;
  std::uint32_t max_turns_per_conversation = 0;
  std::uint32_t max_completion_tokens = 0;
  std::uint64_t max_response_bytes = default_max_response_bytes;
  bool enabled = true;
  // Call windows, reset lazily by the first turn of a new UTC day or hour.
  std::uint64_t epoch_day = 0;
  std::uint64_t epoch_hour = 0;
  std::uint32_t calls_today = 0;
  std::uint32_t calls_this_hour = 0;
  bool ready = true;  // belongs to a live backing
  friend bool operator==(const assistant_state&, const assistant_state&) = default;
};

// A fresh state: the limits of `config`, no conversation, counters at 0 in
// the day and hour of `now_ms`.
assistant_state initial_assistant_state(const assistant_config& config, std::uint64_t now_ms);

// The largest body the exchange sends: the setting, but never more than the
// gateway takes beside the system prompt by its own measure of a prompt
// (gateway::chatml_prompt_bytes, roles and framing included), so that a body
// the gateway would refuse is rebuilt without history or refused here.
std::uint64_t effective_request_limit(const assistant_state& s) noexcept;

// ---- Inputs and steps. -----------------------------------------------------

struct user_turn {
  std::string text;
  std::vector<context_field> context;
  std::string candidate_id;  // a new conversation takes its first 16 characters
  std::uint64_t now_ms = 0;
};

struct gateway_response {
  std::string conversation_id;
  std::uint32_t turn = 0;
  result<std::string, transport_error> outcome;  // the model's content
};

struct late_response {
  std::string conversation_id;
  std::uint32_t turn = 0;
};

using turn_input = std::variant<user_turn, gateway_response, late_response>;

struct context_dropped_step {
  std::uint64_t count = 0;  // never 0
};
struct send_step {
  assistant_request request;
};
struct gap_step {
  assistant_gap gap = assistant_gap::disabled;
  std::optional<std::string> conversation_id;
};
struct reply_step {
  std::string conversation_id;
  std::string reply;
  std::vector<assistant_hint> hints;
  std::uint64_t hints_discarded = 0;
  std::uint32_t turn = 0;
};

using turn_step = std::variant<context_dropped_step, send_step, gap_step, reply_step>;

struct turn_result {
  assistant_state state;
  std::vector<turn_step> steps;
};

// One step of the exchange. Never fails: every refusal is a gap step. A user
// turn yields an optional ContextDropped and then exactly one Gap or Send; a
// gateway response that matches the request in flight yields one Gap or
// Reply, any other yields nothing; a late response yields a Gap `late` when
// its key was recorded as timed out.
turn_result run_assistant_turn(assistant_state state, turn_input input);

// The request's history: the last min(n, size) exchanges, oldest first, as
// a user and an assistant message each, both texts passed through the secret
// scrub.
nlohmann::json build_assistant_messages(const std::vector<history_exchange>& history, std::uint32_t n);

// Records "assistant.turn.gap" at level warn with `reason` (the label) and
// `conversation_id` ("none" without one). A null recorder records nothing.
void record_assistant_gap(const std::shared_ptr<telemetry::telemetry>& recorder, assistant_gap gap,
                          const std::optional<std::string>& conversation_id);

}  // namespace cvn::desktop::assistant
