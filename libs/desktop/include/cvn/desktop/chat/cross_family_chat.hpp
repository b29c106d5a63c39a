#pragma once
// Cross-family chat: when no peer of the chosen model answered a turn, one
// live peer that serves another model answers the whole conversation, and
// its text streams to the page as it arrives. Candidates come from the
// cross-profile scan, in its order; at most six are tried, one after
// another, until one completes an answer. Each candidate gets a lease of
// its own profile from the hub as the request's capability token.
//
// Gives a reply object or nothing (the turn then goes on to its next
// route); never fails toward its caller. Runs inside the send_chat task;
// the hub exchanges run on the blocking pool; the hosting part's lock is held
// only to copy the relay tickets, the chat part's only to read or replace
// the cached remote dial. No job receipt is uploaded for such an answer.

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

inline constexpr std::string_view chat_swarm_cross_event = "chat.swarm.cross";
inline constexpr std::size_t cross_family_max_candidates = 6;
inline constexpr std::uint32_t cross_family_deadline_ms = 120'000;
inline constexpr std::string_view cross_family_request_prefix = "chat-";
inline constexpr std::string_view cross_family_engage_reason = "cross_family_single_peer";

// The answering peer and how its answer went, as the reply shows it.
struct cross_family_answer {
  std::string text;  // as gathered; trimmed in the reply
  std::uint32_t completion_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  std::string peer_id;
  std::string profile_id;
  std::string display_name;
  bool relayed = false;
};

// completion_tokens, content, elapsed_ms, family_engage, mode, served_by
// "swarm", served_profile, tokens_per_second; the mode reads
// "swarm — remote peer {12 characters}…[ (relayed)] · {display name}".
chat_reply cross_family_reply(const cross_family_answer& answer);

// The turn. Its hub client comes from `hub`, whose key the catalog must be
// signed with.
// Records "chat.swarm.cross" on the state's recorder.
asio::awaitable<std::optional<chat_reply>> cross_family_chat(
    cross_family_turn turn, std::shared_ptr<const hub_service> hub);

}  // namespace cvn::desktop
