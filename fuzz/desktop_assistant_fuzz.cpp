// The setup assistant's checks of untrusted text on any bytes: the final
// check of a request body, the model's answer as the exchange reads it, and
// the hint reader with its clamp and rendering. No crash, and the
// invariants the display relies on: a body that passes is one JSON object, a
// clamped setting lies within its row's bounds, and an accepted reply names
// the request in flight.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/desktop/assistant/assistant_documents.hpp"
#include "cvn/desktop/assistant/assistant_egress.hpp"
#include "cvn/desktop/assistant/assistant_exchange.hpp"
#include "cvn/desktop/assistant/assistant_hints.hpp"
#include "cvn/types/json_reader.hpp"

namespace {

using namespace cvn::desktop::assistant;

void check_hint(const assistant_hint& h) {
  for (const auto& s : h.settings) {
    if (!std::isfinite(s.value) || (s.clamped && s.requires_adr)) __builtin_trap();
    if (s.clamped) {
      const auto [verdict, value] = clamp_table_check(s.name, s.value);
      if (verdict != clamp_verdict::in_range || value != s.value) __builtin_trap();
    }
  }
  if (render_assistant_reply(h).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (recheck_request_body(text, 65536)) {
    auto body = cvn::parse_json(text);
    if (!body || !body->is_object()) __builtin_trap();
  }

  if (auto value = cvn::parse_json(text)) {
    if (auto h = parse_assistant_hint(*value)) check_hint(*h);
    if (value->is_object()) {
      const auto selected = select_hints(*value);
      for (const auto& h : selected.hints) check_hint(h);
    }
  }

  // The bytes as the model's answer to turn 1 of a conversation in flight.
  assistant_state state = initial_assistant_state(assistant_config{}, 0);
  state.conversation = conversation_state{"0123456789abcdef", 0, 0};
  state.in_flight = in_flight_request{"0123456789abcdef", "q", 0, 1};
  auto r = run_assistant_turn(state, gateway_response{"0123456789abcdef", 1, std::string(text)});
  if (r.steps.size() != 1 || r.state.in_flight) __builtin_trap();
  if (const auto* reply = std::get_if<reply_step>(&r.steps[0])) {
    if (reply->conversation_id != "0123456789abcdef" || reply->turn != 1) __builtin_trap();
    for (const auto& h : reply->hints) check_hint(h);
  }
  return 0;
}
