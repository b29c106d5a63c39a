#pragma once
// The cross-check of a finished chat reply by a second model: one live peer
// of another profile ("remote"), else the model this node hosts through its
// own gateway ("local"), reads the user's last message and the answer and
// says in its first line whether it confirms it or disagrees. The outcome
// goes into the reply as its `cross_check` member and, when a verdict was
// reached, a longer `mode` text; the answer itself is never changed.
//
// Never fails toward its caller: every obstacle ends as {"engaged": false,
// "reason": …}. Runs inside the send_chat task; its network waits follow one
// another (only the scan's roster queries overlap) and run on the blocking
// pool; the hosting part's lock is held only to copy the relay tickets, the
// chat part's only to read or replace the cached remote dial. Only the first
// candidate of the scan is ever dialled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/core/hub_service.hpp"

namespace cvn::desktop {

inline constexpr std::string_view chat_crosscheck_event = "chat.crosscheck";

// Excerpts of the question and the answer, in characters.
inline constexpr std::size_t cross_check_question_chars = 2000;
inline constexpr std::size_t cross_check_answer_chars = 4000;
inline constexpr std::uint32_t cross_check_max_tokens = 96;
inline constexpr std::uint32_t cross_check_remote_deadline_ms = 20'000;
// The whole local HTTP request, reading the answer included.
inline constexpr std::chrono::seconds cross_check_local_timeout{45};
inline constexpr std::string_view cross_check_request_prefix = "crosscheck-";
inline constexpr std::string_view own_hosted_model_label = "own hosted model";

inline constexpr std::string_view origin_remote = "remote";
inline constexpr std::string_view origin_local = "local";

// Why no verdict was written.
inline constexpr std::string_view cross_check_no_reply = "no_reply";
inline constexpr std::string_view cross_check_no_user_turn = "no_user_turn";
inline constexpr std::string_view cross_check_tracker_unavailable = "tracker_unavailable";
inline constexpr std::string_view cross_check_no_lease = "no_lease";
inline constexpr std::string_view cross_check_no_verifier_peer = "no_verifier_peer";
inline constexpr std::string_view cross_check_lease_refused = "lease_refused";
inline constexpr std::string_view cross_check_dial_failed = "dial_failed";
inline constexpr std::string_view cross_check_identity = "identity";
inline constexpr std::string_view cross_check_verifier_empty = "verifier_empty";
inline constexpr std::string_view cross_check_no_verifier = "no_verifier";

// The verifier's one user message over the excerpts of `question` and
// `answer` (cut here).
std::string cross_check_prompt(std::string_view question, std::string_view answer);

// Appends " · cross-checked by {by} ({verdict})" to the mode (an absent mode
// stays absent) and sets `cross_check` to the engaged outcome.
void label_cross_checked_reply(chat_reply& reply, std::string_view by, std::optional<std::string> peer,
                               std::string_view verdict, std::optional<std::string> reason,
                               std::string_view origin);

// The reply with the cross-check's outcome. Its hub clients come from
// `hub`, whose key the catalog must be signed with. Records
// "chat.crosscheck" on the state's recorder.
asio::awaitable<chat_reply> cross_check_chat(cross_check_request request,
                                             std::shared_ptr<const hub_service> hub);

}  // namespace cvn::desktop
