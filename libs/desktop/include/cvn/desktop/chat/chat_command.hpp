#pragma once
// The page's chat command, send_chat: one call is one chat turn. It appends
// the user's message to a copy of the transcript (the last 20 entries are
// kept), sends every route the newest of them that the hosted model takes
// (turn_fit.hpp; a message too long alone is refused before anything is sent
// or stored), picks the route that answers, lets that route stream the text
// to the page as "chat-delta" events, stores the finished transcript and
// answers the reply object the page shows.
//
// Routes, first that applies:
//   1. swarm: hosting serves the selected profile to peers; a lease is
//      earned and the swarm turn answers through peers, else one peer of
//      another model family does;
//   2. composed: a greedy turn under a preset other than "fast" with the
//      verify engine ready and the tier unlocked (composed_chat.hpp);
//   3. local: one streamed call to the node's own gateway
//      (local_chat_turn.hpp).
// After the answer, the cross-check by a model of another family may
// annotate the reply when `allow_cross_check` is on. Under a preset other
// than "fast" the reply's `spec_engage` says whether the composed tier
// answered and, when not, the first reason why.
//
// The swarm turn, cross-family chat, the cross-check and lease earning live
// in other parts of the program and reach the command through chat_routes;
// a route left empty is not part of this build and yields nothing.
//
// Runs as a task of the shared executor; several turns may overlap (the
// later one to finish decides the stored transcript). Each part's lock
// (settings, hosting, chat) is held only to copy what a step needs and to
// record its outcome, one part at a time, never across a call to the
// gateway, an engine, a peer or the hub, and never while an event is
// emitted.

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/enumerations.hpp"

namespace cvn::desktop {

// The transcript entries a turn keeps, the new message included; it sends
// at most these.
inline constexpr std::size_t chat_history_turns = 20;

inline constexpr std::string_view hosting_off_text = "hosting is off";
inline constexpr std::string_view no_profile_text = "no profile selected";

inline constexpr std::string_view reason_temperature_not_greedy = "temperature_not_greedy";
inline constexpr std::string_view reason_capi_seam_unavailable = "capi_seam_unavailable";
inline constexpr std::string_view reason_prediction_insufficient = "prediction_insufficient_evidence";
inline constexpr std::string_view reason_turn_not_local = "turn_not_local";

// What lease earning is given for a swarm turn, in the order it takes it,
// and the blocking pool its file and network work runs on.
struct lease_turn {
  std::string hub;
  std::filesystem::path data_dir;
  std::string gateway_addr;
  std::string profile_id;
  std::uint64_t now_ms = 0;  // wall clock, ms since 1970 (0 before)
  std::shared_ptr<desktop_state> state;
  std::shared_ptr<telemetry::telemetry> telemetry;
  asio::thread_pool* blocking = nullptr;
};

struct swarm_turn {
  std::optional<std::string> lease;  // what lease earning answered, unread here
  std::optional<std::uint32_t> max_tokens;  // as the page gave it
  std::shared_ptr<desktop_state> state;
  std::string hub;
  std::filesystem::path data_dir;
  std::string profile_id;
  std::shared_ptr<gateway::executor> serving_executor;
  std::vector<chat_turn> messages;
  chat_delta_emitter emitter;
  float temperature = 0;
  execution_preset preset = execution_preset::fast;
  asio::thread_pool* blocking = nullptr;  // the hub calls, the metrics store and the receipt upload run here
};

struct cross_family_turn {
  std::optional<std::uint32_t> max_tokens;
  std::shared_ptr<desktop_state> state;
  std::string hub;
  std::filesystem::path data_dir;
  std::string profile_id;
  std::vector<chat_turn> messages;
  chat_delta_emitter emitter;
  float temperature = 0;
  asio::thread_pool* blocking = nullptr;  // hub exchanges and file reads run here
};

struct cross_check_request {
  std::optional<std::string> served_profile;  // what this node serves to peers
  std::string answering_profile;  // the model that produced the reply
  std::string hub;
  std::filesystem::path data_dir;
  std::string gateway_addr;
  std::vector<chat_turn> messages;  // as they were sent
  std::shared_ptr<desktop_state> state;
  chat_reply reply;
  asio::thread_pool* blocking = nullptr;  // hub exchanges, file reads and the local request run here
};

struct chat_routes {
  // A lease token, or none when none could be earned.
  std::function<asio::awaitable<std::optional<std::string>>(lease_turn)> earn_lease;
  // A reply (its `content` and `served_profile` are read), or none: the
  // turn goes on to cross-family chat.
  std::function<asio::awaitable<std::optional<chat_reply>>(swarm_turn)> swarm_chat;
  // A reply, or none: the turn goes on to the composed tier or the local
  // turn.
  std::function<asio::awaitable<std::optional<chat_reply>>(cross_family_turn)> cross_family_chat;
  // The reply with whatever the cross-check added to it.
  std::function<asio::awaitable<chat_reply>(cross_check_request)> cross_check_chat;
};

// The sampling temperature of a turn: absent gives 0, then below 0 gives 0
// and above 2 gives 2; held as a 32-bit float.
float clamp_chat_temperature(std::optional<double> temperature) noexcept;

// Whether a turn engages drafting ("spec.engage"), decided before any route
// runs.
struct spec_gate {
  // The first reason the composed tier does not run (none under "fast", or
  // when it is eligible): {"engaged": false, "reason": …}.
  std::optional<engage_note> gate;
  // Whether a swarm reply carries {"engaged": false, "reason":
  // "turn_not_local"}: under every preset but "fast".
  bool not_local = false;
  bool composed_eligible = false;
};
spec_gate decide_spec_gate(execution_preset preset, float temperature, bool verify_source_present,
                           bool composed_unlock);

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<std::string, std::optional<std::uint32_t>, std::optional<double>> send_chat{"send_chat", {"message", "maxTokens", "temperature"}};
}  // namespace commands

// The page command.
asio::awaitable<body_result> send_chat_command(command_context ctx, std::string message,
                                               std::optional<std::uint32_t> max_tokens,
                                               std::optional<double> temperature, chat_routes routes);

}  // namespace cvn::desktop
