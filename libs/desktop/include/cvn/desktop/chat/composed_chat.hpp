#pragma once
// The composed chat tier: a greedy chat turn answered inside the process,
// without the gateway. The node's engine drafts up to 8 tokens ahead, the
// in-process verify engine checks the whole window in one pass, accepts a
// prefix of it and supplies the next token itself; drafting and verifying
// alternate until the token limit is reached or the verify engine has
// nothing to add. Every verdict taken is committed on the bridge, so the
// engine's context always holds exactly the produced tokens. The finished
// text goes to the page as one "chat-delta" event.
//
// Runs inside the send_chat task, which calls it only when its gate allows
// (a preset other than "fast", temperature 0, a verify engine source, the
// tier unlocked). The hosting part's lock is held only to copy the node's
// engine and the verify engine source; engine calls are awaited one at a
// time without it (the verify engine's own work runs on its blocking pool).
//
// A run that cannot produce a reply records "spec.engage" with its detail
// and answers nothing; the turn then goes to the local turn. A draft or
// verification that fails after earlier rounds only ends the loop
// ("chat.composed.draft_failed", "chat.composed.verify_failed"), and the
// tokens produced so far are the reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/chat_reply.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/core/chat_turn.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// The largest draft one round asks the node's engine for.
inline constexpr std::uint32_t composed_max_window = 8;
inline constexpr std::string_view composed_draft_failed_event = "chat.composed.draft_failed";
inline constexpr std::string_view composed_verify_failed_event = "chat.composed.verify_failed";

// Handed to every verification: the neutral sampling record, which the
// verify engine reads as greedy.
inline const session::generation_params composed_verify_sampling{std::nullopt, 1.0F, 1.0F, 40};

struct composed_inputs {
  std::string profile_id;
  std::vector<chat_turn> messages;  // sent to the model (the hint included)
  std::optional<std::uint32_t> max_tokens;  // default_chat_max_tokens when absent
  chat_delta_emitter emitter;
};

// The window one round drafts: the verify engine's disclosed maximum, kept
// within 1..composed_max_window.
std::uint32_t composed_window(std::uint32_t batch_window_max) noexcept;

// The composed reply, or nothing after recording why there is none.
asio::awaitable<std::optional<chat_reply>> composed_chat_turn(std::shared_ptr<desktop_state> state,
                                                              composed_inputs in);

}  // namespace cvn::desktop
