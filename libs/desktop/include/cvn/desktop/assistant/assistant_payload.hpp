#pragma once
// What one assistant turn answers the page: the model's reply with its
// rendered hints, the gap that explains a missing reply, or the built-in help
// when the model-backed assistant is off or unavailable. The same object is
// the command's result and the payload of the "assistant-turn" event.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/assistant/assistant_gap.hpp"

namespace cvn::desktop::assistant {

inline constexpr std::string_view assistant_turn_event = "assistant-turn";
inline constexpr std::string_view assistant_reset_event = "assistant-reset";
inline constexpr std::string_view assistant_chip =
    "Hosted-model assistant \u2014 your machine's model answers; this app's rules decide.";
// The longest reply shown, in characters; a longer one is cut and marked.
inline constexpr std::size_t max_reply_chars = 4000;

// A model turn that produced a reply.
struct turn_reply {
  std::string reply;  // at most max_reply_chars characters plus the mark
  std::string conversation_id;
  std::uint32_t turn = 0;
  std::vector<std::string> hint_lines;  // one rendered line per kept hint
  std::uint64_t hints_discarded = 0;
};

// What a model turn came to.
using turn_outcome = std::variant<turn_reply, assistant_gap>;

// The built-in help answers instead; `label` says why (a gap label).
struct static_answer {
  std::string label;
};

using assistant_answer = std::variant<static_answer, turn_reply, assistant_gap>;

// {"kind":"reply","reply","conversation_id","turn","hints","hints_discarded","chip"},
// {"kind":"gap","gap","chip"} or {"kind":"static","line","entries":[{"label","text"}]},
// the help entries chosen by the words of `message`.
nlohmann::json assistant_turn_payload(const assistant_answer& answer, std::string_view message);

}  // namespace cvn::desktop::assistant
