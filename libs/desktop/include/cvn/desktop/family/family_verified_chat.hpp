#pragma once
// Family-verified chat: one swarm chat turn answered on this machine's own
// hosted model, each drafted window checked first by the in-process verify
// engine and then by the elected peer and every cohort peer over the
// cooperative verification protocol. Only tokens every verifier accepts
// become the reply. Swarm chat offers the turn here once it has elected a
// verifier; nothing back means the turn goes its plain way.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/family_verified_route.hpp"
#include "cvn/desktop/core/desktop_state.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

// The reply (completion_tokens, content, elapsed_ms, family_engage, mode,
// tokens_per_second), or nothing after recording "family.engage"
// with the reason the turn was not served. Runs inside the caller's task,
// spawns nothing and never fails to its caller. Events go to the state's
// recorder; the session clients record into a private one nothing reads.
//
// A round drafts at most 8 tokens on the node's engine, has the in-process
// verify engine check them (the self-check), then each verifier in turn.
// A failure ends the rounds and the turn: it gives up with that failure's
// reason even when earlier rounds committed tokens, since their text is a
// cut reply (swarm chat then answers the turn whole its other way). A round
// that commits no token ends the rounds too. The reply never holds more than
// the token limit.
asio::awaitable<std::optional<chat_reply>> family_verified_chat(family_verified_turn turn);

inline constexpr std::string_view family_engage_event = "family.engage";
inline constexpr std::string_view family_draft_failed_event = "chat.family_verified.draft_failed";
inline constexpr std::string_view family_selfcheck_failed_event =
    "chat.family_verified.selfcheck_failed";
inline constexpr std::string_view family_completed_event = "chat.family_verified.completed";
// The most tokens one round drafts.
inline constexpr std::uint32_t family_max_window = 8;
inline constexpr std::uint32_t family_default_max_tokens = 256;

// Records "family.engage" (info): `phase` "chat", `peer`, `engaged` "false",
// `reason` and, when given, `detail`.
void record_family_engage(telemetry::telemetry& recorder, std::string_view peer,
                          std::string_view reason, std::optional<std::string_view> detail);

}  // namespace cvn::desktop
