/*
 * A pure state machine for the assistant. run_assistant_turn takes a state by value plus one input
 * and returns the new state with a list of steps to carry out. A user turn moves through several
 * stages: call windows, the switch and caps, the conversation and its id, the egress gate, the
 * scrubbed text, sizing of the body, and a final recheck. If all of these pass, it commits a
 * request in flight and emits a single send step. A gateway response is taken only when it matches
 * the request in flight and its reply echoes it. A late answer is reported once, and only for a
 * request that timed out. Every gap clears the request in flight.
 */
#include "cvn/desktop/assistant/assistant_exchange.hpp"

#include <algorithm>

#include "cvn/gateway/chat_request.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/telemetry/redactor.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/serving_limits.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop::assistant {
namespace {

// The largest body the gateway takes beside the system prompt. The gateway
// measures a request as the prompt its messages make (roles and the framing
// of each turn included, gateway::chatml_prompt_bytes) and refuses one over
// max_prompt_bytes; the body counts byte for byte in it.
std::uint64_t gateway_body_room() {
  // Computed once per process, since the system prompt and the limit do not change.
  static const std::uint64_t room = [] {
    const std::size_t without_body = gateway::chatml_prompt_bytes(
        {{std::string(system_message_role), std::string(builtin_system_prompt)}, {std::string(body_message_role), ""}});
    // Saturates at 0: if the framing alone reaches max_prompt_bytes there is no room for a body,
    // and every body will be oversized.
    return without_body < max_prompt_bytes ? max_prompt_bytes - without_body : 0;
  }();
  return room;
}

// Accepts upper and lower case; the candidate's first 16 characters are tested with it.
bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blank(std::string_view text) noexcept { return trim_unicode_white_space(text).empty(); }

std::string request_body(const nlohmann::json& context, nlohmann::json history, const std::string& conversation_id,
                         const std::string& text, std::uint32_t turn) {
  // The turn number is written as an unsigned JSON number, the kind that turn_matches requires.
  nlohmann::json t = nlohmann::json::object();
  t["conversation_id"] = conversation_id;
  t["text"] = text;
  t["turn"] = turn;
  nlohmann::json body = nlohmann::json::object();
  body["context"] = context;
  body["history"] = std::move(history);
  body["turn"] = std::move(t);
  return compact_json(body);  // members in byte order of their names, no white space
}

// Every gap ends the request in flight; a timeout first keeps its key so a
// late answer can be recognised.
void end_with_gap(assistant_state& s, std::vector<turn_step>& steps, assistant_gap gap,
                  std::optional<std::string> conversation_id) {
  // Only a timeout with a known id and a live request records a key, replacing any older key for
  // that conversation.
  if (gap == assistant_gap::timeout && conversation_id && s.in_flight) {
    auto& keys = s.timed_out_requests;
    std::erase_if(keys, [&](const request_key& k) { return k.conversation_id == *conversation_id; });
    keys.push_back({*conversation_id, s.in_flight->turn});
    // Keeps the newest max_timed_out_requests keys by dropping from the front; with a maximum of 4
    // and 5 keys, the oldest one goes.
    if (keys.size() > max_timed_out_requests) {
      keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keys.size() - max_timed_out_requests));
    }
  }
  s.in_flight.reset();
  steps.push_back(gap_step{gap, std::move(conversation_id)});
}

std::optional<std::string> active_id(const assistant_state& s) {
  if (s.conversation) return s.conversation->id;
  return std::nullopt;
}

void on_user_turn(assistant_state& s, std::vector<turn_step>& steps, user_turn in) {
  // 1. Call windows.
  const std::uint64_t day = in.now_ms / ms_per_day;
  const std::uint64_t hour = in.now_ms / ms_per_hour;
  if (day != s.epoch_day) {
    s.epoch_day = day;
    s.calls_today = 0;
  }
  if (hour != s.epoch_hour) {
    s.epoch_hour = hour;
    s.calls_this_hour = 0;
  }
  // 2-4. Switch and caps; a cap of 0 allows no call.
  if (!s.enabled || !s.ready) return end_with_gap(s, steps, assistant_gap::disabled, std::nullopt);
  if (s.max_calls_per_day == 0 || s.calls_today >= s.max_calls_per_day) {
    return end_with_gap(s, steps, assistant_gap::cap_reached, active_id(s));
  }
  if (s.max_calls_per_hour == 0 || s.calls_this_hour >= s.max_calls_per_hour) {
    return end_with_gap(s, steps, assistant_gap::rate_limited, active_id(s));
  }
  // 5. Conversation. An idle one is dropped (its history stays); a new one
  // takes the candidate's first 16 characters and is not subject to the
  // turn cap.
  if (s.conversation) {
    const std::uint64_t last = s.conversation->last_activity_ms;
    // A clock that moved backwards counts as zero idle time, not as a huge unsigned gap.
    const std::uint64_t idle = in.now_ms >= last ? in.now_ms - last : 0;
    if (idle >= s.idle_reset_ms) s.conversation.reset();
  }
  std::string id;
  std::uint32_t turn = 1;
  if (s.conversation) {
    // Continuing a conversation is refused once it has used its turns, and a turn cap of 0 refuses
    // every continuation.
    if (s.max_turns_per_conversation == 0 || s.conversation->turns >= s.max_turns_per_conversation) {
      return end_with_gap(s, steps, assistant_gap::cap_reached, s.conversation->id);
    }
    id = s.conversation->id;
    turn = s.conversation->turns + 1;
  } else {
    const std::string_view candidate(in.candidate_id);
    // A candidate shorter than 16 characters, or one whose first 16 are not all hex, ends the turn
    // with no id.
    if (candidate.size() < conversation_id_length ||
        !std::all_of(candidate.begin(), candidate.begin() + conversation_id_length, is_hex_digit)) {
      return end_with_gap(s, steps, assistant_gap::empty_after_redaction, std::nullopt);
    }
    id = std::string(candidate.substr(0, conversation_id_length));
  }
  // 6. The gate.
  gated_context gated = egress_gate(std::move(in.context));
  // Dropped fields do not stop the turn; they are only reported as a step.
  if (gated.dropped != 0) steps.push_back(context_dropped_step{gated.dropped});
  // 7-8. The user's text, scrubbed; a mask is not blank, white space is.
  std::string text = telemetry::redact_text(in.text);
  if (is_blank(text)) return end_with_gap(s, steps, assistant_gap::empty_after_redaction, id);
  // 9-10. The body, with history when it fits, else without; never a part
  // of the history.
  const std::uint64_t limit = effective_request_limit(s);
  // The number of history exchanges sent is capped by max_history_exchanges_sent as well as by the
  // configuration.
  const std::uint32_t sent = std::min(s.history_turns_sent, max_history_exchanges_sent);
  std::string body = request_body(gated.fields, build_assistant_messages(s.history, sent), id, text, turn);
  // If the body with history is too large, it is rebuilt with an empty history; only if that is
  // still too large does the turn end as oversized.
  if (body.size() > limit) {
    body = request_body(gated.fields, nlohmann::json::array(), id, text, turn);
    if (body.size() > limit) return end_with_gap(s, steps, assistant_gap::request_oversized, id);
  }
  // 11. The last look before it leaves.
  if (!recheck_request_body(body, limit)) return end_with_gap(s, steps, assistant_gap::empty_after_redaction, id);
  // 12. Commit. The caps above keep both counters below their maximum.
  ++s.calls_today;
  ++s.calls_this_hour;
  // The conversation's turn count stays at turn - 1 until a reply arrives; a new conversation
  // starts at 0 turns.
  s.conversation = conversation_state{id, in.now_ms, turn - 1};
  // Keeps the scrubbed text, not the raw one, so the history later stores only what was sent.
  s.in_flight = in_flight_request{id, text, in.now_ms, turn};
  // 13. The one call.
  assistant_request request;
  request.body = std::move(body);
  request.timeout_ms = s.request_timeout_ms;
  request.max_response_bytes = s.max_response_bytes;
  request.system_prompt = std::string(builtin_system_prompt);
  request.max_tokens = s.max_completion_tokens;
  steps.push_back(send_step{std::move(request)});
}

void on_gateway_response(assistant_state& s, std::vector<turn_step>& steps, gateway_response in) {
  // An answer to anything but the request in flight is dropped unseen.
  if (!s.in_flight || s.in_flight->conversation_id != in.conversation_id || s.in_flight->turn != in.turn) return;
  std::optional<std::string> id = in.conversation_id;
  if (!in.outcome) {
    switch (in.outcome.error().what) {
      case transport_error::kind::timeout: return end_with_gap(s, steps, assistant_gap::timeout, id);
      case transport_error::kind::response_too_large:
        return end_with_gap(s, steps, assistant_gap::response_oversized, id);
      case transport_error::kind::bad_status:
      case transport_error::kind::failed: return end_with_gap(s, steps, assistant_gap::http_error, id);
    }
    // Reached only for a kind value outside the listed cases; it is treated as an HTTP error.
    return end_with_gap(s, steps, assistant_gap::http_error, id);
  }
  const std::string& content = *in.outcome;
  // Checks the byte limit again on the content itself, even when the transport did not report it
  // as too large.
  if (content.size() > s.max_response_bytes) return end_with_gap(s, steps, assistant_gap::response_oversized, id);
  // The whole content must be the reply object: no code fence, no prose
  // around it, and it must echo this request.
  auto parsed = parse_json(content);
  if (!parsed || !parsed->is_object() || parsed->empty()) return end_with_gap(s, steps, assistant_gap::schema, id);
  const auto& reply = *parsed;
  const auto schema = reply.find("schema");
  const auto echoed_id = reply.find("conversation_id");
  const auto echoed_turn = reply.find("turn");
  // The reply must carry the expected schema string and echo this conversation id and turn
  // exactly.
  const bool echoes = schema != reply.end() && schema->is_string() && *schema == reply_schema &&
                      echoed_id != reply.end() && echoed_id->is_string() && *echoed_id == in.conversation_id &&
                      echoed_turn != reply.end() && echoed_turn->is_number_unsigned() &&
                      echoed_turn->get<std::uint64_t>() == in.turn;
  if (!echoes) return end_with_gap(s, steps, assistant_gap::schema, id);
  std::string text;
  // A missing or non-string reply leaves the text empty; the turn still succeeds if at least one
  // hint was selected.
  if (const auto r = reply.find("reply"); r != reply.end() && r->is_string()) text = r->get<std::string>();
  hint_selection selected = select_hints(reply);
  if (is_blank(text) && selected.hints.empty()) return end_with_gap(s, steps, assistant_gap::schema, id);

  s.history.push_back({s.in_flight->user_text, text});
  // Trims the oldest exchanges down to history_turns_sent; with a limit of 3 and 4 entries, one is
  // erased, and with a limit of 0 the history ends empty.
  if (s.history.size() > s.history_turns_sent) {
    s.history.erase(s.history.begin(),
                    s.history.begin() + static_cast<std::ptrdiff_t>(s.history.size() - s.history_turns_sent));
  }
  // The conversation may have gone idle and been reset meanwhile, so its turn count is updated
  // only if it still exists.
  if (s.conversation) s.conversation->turns = in.turn;
  s.in_flight.reset();
  steps.push_back(
      reply_step{in.conversation_id, std::move(text), std::move(selected.hints), selected.discarded, in.turn});
}

void on_late_response(assistant_state& s, std::vector<turn_step>& steps, const late_response& in) {
  const request_key key{in.conversation_id, in.turn};
  // The key is erased on first use, so a late answer is reported once and any repeat is ignored.
  if (std::erase(s.timed_out_requests, key) == 0) return;
  steps.push_back(gap_step{assistant_gap::late, in.conversation_id});
}

}  // namespace

// Copies the limits from the config and starts enabled and ready, with the call windows set to the
// current day and hour and both counters at zero.
assistant_state initial_assistant_state(const assistant_config& config, std::uint64_t now_ms) {
  assistant_state s;
  s.idle_reset_ms = config.idle_reset_ms;
  s.history_turns_sent = config.history_turns_sent;
  s.max_request_bytes = config.max_request_bytes;
  s.request_timeout_ms = config.request_timeout_ms;
  s.max_calls_per_day = config.max_calls_per_day;
  s.max_calls_per_hour = config.max_calls_per_hour;
  s.max_turns_per_conversation = config.max_turns_per_conversation;
  s.max_completion_tokens = config.max_completion_tokens;
  s.max_response_bytes = default_max_response_bytes;
  s.enabled = true;
  s.epoch_day = now_ms / ms_per_day;
  s.epoch_hour = now_ms / ms_per_hour;
  s.ready = true;
  return s;
}

std::uint64_t effective_request_limit(const assistant_state& s) noexcept {
  return std::min(s.max_request_bytes, gateway_body_room());
}

// The input's variant picks exactly one handler, and the updated copy of the state is returned
// with the steps.
turn_result run_assistant_turn(assistant_state state, turn_input input) {
  std::vector<turn_step> steps;
  if (auto* u = std::get_if<user_turn>(&input)) {
    on_user_turn(state, steps, std::move(*u));
  } else if (auto* g = std::get_if<gateway_response>(&input)) {
    on_gateway_response(state, steps, std::move(*g));
  } else {
    on_late_response(state, steps, std::get<late_response>(input));
  }
  return {std::move(state), std::move(steps)};
}

// Takes the last n exchanges, each becoming a user message then an assistant message, scrubbed
// again; with n = 2 and 5 exchanges, indices 3 and 4 give 4 messages.
nlohmann::json build_assistant_messages(const std::vector<history_exchange>& history, std::uint32_t n) {
  nlohmann::json out = nlohmann::json::array();
  const std::size_t take = std::min<std::size_t>(n, history.size());
  for (std::size_t i = history.size() - take; i < history.size(); ++i) {
    out.push_back({{"content", telemetry::redact_text(history[i].user_text)}, {"role", "user"}});
    out.push_back({{"content", telemetry::redact_text(history[i].reply_text)}, {"role", "assistant"}});
  }
  return out;
}

void record_assistant_gap(const std::shared_ptr<telemetry::telemetry>& recorder, assistant_gap gap,
                          const std::optional<std::string>& conversation_id) {
  // With no recorder the gap goes unrecorded; a missing conversation id is logged as "none".
  if (!recorder) return;
  const std::string_view id = conversation_id ? std::string_view(*conversation_id) : "none";
  recorder->record_event(telemetry::telemetry_level::warn, "assistant.turn.gap",
                         {{"reason", gap_label(gap)}, {"conversation_id", id}});
}

}  // namespace cvn::desktop::assistant
