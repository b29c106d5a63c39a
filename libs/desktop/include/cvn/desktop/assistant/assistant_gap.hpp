#pragma once
// Why a setup-assistant turn has no model answer. The twelve codes are shown
// to the user as their labels (the built-in help explains each) and counted
// by telemetry; the numeric values are part of that vocabulary's order.

#include <array>
#include <cstdint>
#include <string_view>

namespace cvn::desktop::assistant {

enum class assistant_gap : std::uint8_t {
  disabled = 0,           // the master switch is off
  not_hosting,            // no local gateway to ask
  no_config,              // advisory.json is unusable, or the gateway is not loopback
  cap_reached,            // day cap or conversation turn cap spent
  empty_after_redaction,  // nothing sendable survived the gate and the final check
  timeout,                // the gateway did not answer in time
  http_error,             // the gateway answered with a failure
  response_oversized,     // the answer exceeded the response cap
  schema,                 // the answer is not an acceptable reply object
  late,                   // an answer to a request that had already timed out
  rate_limited,           // hour cap spent
  request_oversized,      // the request is too large even without history
};

inline constexpr std::array<assistant_gap, 12> all_assistant_gaps = {
    assistant_gap::disabled,     assistant_gap::not_hosting,        assistant_gap::no_config,
    assistant_gap::cap_reached,  assistant_gap::empty_after_redaction, assistant_gap::timeout,
    assistant_gap::http_error,   assistant_gap::response_oversized, assistant_gap::schema,
    assistant_gap::late,         assistant_gap::rate_limited,       assistant_gap::request_oversized};

// The label: the code's own name in lower case.
constexpr std::string_view gap_label(assistant_gap g) noexcept {
  switch (g) {
    case assistant_gap::disabled: return "disabled";
    case assistant_gap::not_hosting: return "not_hosting";
    case assistant_gap::no_config: return "no_config";
    case assistant_gap::cap_reached: return "cap_reached";
    case assistant_gap::empty_after_redaction: return "empty_after_redaction";
    case assistant_gap::timeout: return "timeout";
    case assistant_gap::http_error: return "http_error";
    case assistant_gap::response_oversized: return "response_oversized";
    case assistant_gap::schema: return "schema";
    case assistant_gap::late: return "late";
    case assistant_gap::rate_limited: return "rate_limited";
    case assistant_gap::request_oversized: return "request_oversized";
  }
  return "unknown";
}

}  // namespace cvn::desktop::assistant
