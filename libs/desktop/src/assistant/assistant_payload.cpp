/*
 * Converts an assistant_answer variant into the JSON object the UI receives, tagged by "kind".
 * Static answers carry a fallback line and the help entries that the user's message names. Replies
 * carry the model text, turn data and rendered hint lines. Every other case is sent as a gap by
 * its label. Replies and gaps both carry assistant_chip.
 */
#include "cvn/desktop/assistant/assistant_payload.hpp"

#include "cvn/desktop/assistant/assistant_help.hpp"

namespace cvn::desktop::assistant {
namespace {

std::string static_line(std::string_view label) {
  std::string line = "Built-in help \u2014 the model-backed assistant is off/unavailable (";
  line += label;
  line += ").";
  return line;
}

}  // namespace

nlohmann::json assistant_turn_payload(const assistant_answer& answer, std::string_view message) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* s = std::get_if<static_answer>(&answer)) {
    out["kind"] = "static";
    out["line"] = static_line(s->label);
    nlohmann::json entries = nlohmann::json::array();
    // Entries are matched against the user's message, not against the static label, so the array
    // is empty when the message names no help label.
    for (const auto& e : matching_help_entries(message)) {
      entries.push_back({{"label", e.label}, {"text", e.text}});
    }
    out["entries"] = std::move(entries);
  } else if (const auto* r = std::get_if<turn_reply>(&answer)) {
    out["kind"] = "reply";
    out["reply"] = r->reply;
    out["conversation_id"] = r->conversation_id;
    out["turn"] = r->turn;
    out["hints"] = r->hint_lines;  // an array, empty when the model gave none
    out["hints_discarded"] = r->hints_discarded;
    out["chip"] = assistant_chip;
  } else {
    out["kind"] = "gap";
    // std::get throws std::bad_variant_access if the answer holds an alternative other than
    // assistant_gap.
    out["gap"] = gap_label(std::get<assistant_gap>(answer));
    out["chip"] = assistant_chip;
  }
  return out;
}

}  // namespace cvn::desktop::assistant
