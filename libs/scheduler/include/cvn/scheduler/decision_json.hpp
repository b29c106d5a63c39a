#pragma once
// The JSON form of a shadow decision, the text the chat records as the field
// decision_field of the event decision_event.

#include <string>
#include <string_view>

#include "cvn/scheduler/shadow.hpp"

namespace cvn::scheduler {

inline constexpr std::string_view decision_event = "sched.shadow.decision";
inline constexpr std::string_view decision_field = "decision";

// One compact JSON object (no white space), members in the order of the
// decision's fields; `policy` an object of its four fields, `ranked` an
// array of objects of the seven candidate fields, each in declaration order.
// Floats are written as append_json_f64 writes them: the shortest text that
// reads back, ".0" after a whole value, an exponent outside [1e-5, 1e16),
// null when not finite. An absent value is null. Never fails.
std::string shadow_decision_json(const shadow_decision& decision);

}  // namespace cvn::scheduler
