#pragma once
// Why a setup-assistant turn has no model answer. The twelve codes are shown
// to the user as their labels (the built-in help explains each) and counted
// by telemetry; the numeric values are part of that vocabulary's order.

#include <array>
#include <cstdint>
#include <string_view>

namespace cvn::node::advisory {

enum class advisory_gap : std::uint8_t {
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

inline constexpr std::array<advisory_gap, 12> all_advisory_gaps = {
    advisory_gap::disabled,     advisory_gap::not_hosting,        advisory_gap::no_config,
    advisory_gap::cap_reached,  advisory_gap::empty_after_redaction, advisory_gap::timeout,
    advisory_gap::http_error,   advisory_gap::response_oversized, advisory_gap::schema,
    advisory_gap::late,         advisory_gap::rate_limited,       advisory_gap::request_oversized};

// The label: the code's own name in lower case.
constexpr std::string_view gap_label(advisory_gap g) noexcept {
  switch (g) {
    case advisory_gap::disabled: return "disabled";
    case advisory_gap::not_hosting: return "not_hosting";
    case advisory_gap::no_config: return "no_config";
    case advisory_gap::cap_reached: return "cap_reached";
    case advisory_gap::empty_after_redaction: return "empty_after_redaction";
    case advisory_gap::timeout: return "timeout";
    case advisory_gap::http_error: return "http_error";
    case advisory_gap::response_oversized: return "response_oversized";
    case advisory_gap::schema: return "schema";
    case advisory_gap::late: return "late";
    case advisory_gap::rate_limited: return "rate_limited";
    case advisory_gap::request_oversized: return "request_oversized";
  }
  return "unknown";
}

}  // namespace cvn::node::advisory
