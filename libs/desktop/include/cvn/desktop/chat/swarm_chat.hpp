#pragma once
// The swarm route of a chat turn: one turn answered by a peer from the hub's
// roster of the selected profile.
//
// A turn asks the hub for the roster (10 rows), picks the first other peer
// with a free slot and a dialable address (the production pick), lets the
// shadow scheduler rank the same peers for the record only, offers the turn
// to family-verified chat with that peer as the elected verifier, and
// otherwise sends the request to the peer and streams its answer to the
// page. A failed dial or a failed answer falls back to the node's own
// executor. It never fails toward its caller: every failure is recorded
// ("chat.swarm.*", "sched.shadow.*") and ends in a fallback or in no reply,
// upon which the chat command takes its next route.
//
// Runs in the chat command's task on the shared executor. A part's lock is
// taken only to copy or set one member (the chat part's metrics table,
// cached remote dial and `family_engage_last`; the hosting part's relay
// tickets and `cloud_label`), never across a hub call, the blocking pool,
// a dial, a stream or family-verified chat. Turns to the same peer and
// profile share one cached remote dial; the receipt of a served turn is
// uploaded by a task the turn does not wait for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/chat/family_verified_route.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/gateway/executor.hpp"
#include "cvn/tracker_api/hub_records.hpp"
#include "cvn/transport/candidate_dial.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/environment.hpp"

namespace cvn::desktop {

inline constexpr std::string_view swarm_event = "chat.swarm";
inline constexpr std::string_view swarm_error_event = "chat.swarm.error";
inline constexpr std::string_view swarm_fallback_event = "chat.swarm.fallback";
inline constexpr std::string_view swarm_empty_event = "chat.swarm.empty";
inline constexpr std::string_view swarm_completed_event = "chat.swarm.completed";
inline constexpr std::string_view elected_fell_back = "elected_fell_back";
inline constexpr std::string_view dial_failed_mode = "local (remote dial failed)";
// Further verifiers a deep, verified or maximum turn offers beside the pick.
inline constexpr std::size_t swarm_cohort_max = 3;
inline constexpr std::uint32_t swarm_output_tokens_default = 256;

// The peer a turn goes to, and how it is reached.
struct swarm_pick {
  std::string peer_id;
  std::uint64_t queue_ms = 0;  // as the hub advertised it
  std::string primary_address;  // the first dialable address
  // The first direct address. Family-verified chat dials verifiers directly
  // only, so a peer reachable only through a relay circuit has none.
  std::optional<std::string> direct_address;
  std::vector<std::string> dialable;  // every dialable address, in the row's order
  // Up to three further peers after the pick that meet the same rule (deep,
  // verified and maximum only), each with its first direct address; a peer
  // listing only circuits gets an empty address, which family-verified chat
  // gives up without dialling.
  std::vector<family_cohort_candidate> cohort;
};

// The first row in roster order that is not this node, has a free slot and
// a dialable address; none when no row does.
std::optional<swarm_pick> pick_swarm_peer(const std::vector<tracker_api::peer_entry>& roster,
                                          std::string_view own_peer_id, execution_preset preset);

// (Unicode scalar values of every content + 3) / 4, saturating at the
// largest 32-bit value; malformed UTF-8 counts its lead bytes.
std::uint32_t swarm_prompt_tokens_estimate(const std::vector<chat_turn>& messages) noexcept;

// "swarm — remote peer " + the peer id's first 12 characters + "…", and
// " (relayed)" after a relayed dial.
std::string swarm_remote_mode(std::string_view peer_id, bool relayed);

// completion tokens × 1000 / elapsed ms; 0 when either is 0.
double swarm_tokens_per_second(std::uint32_t completion_tokens, std::uint64_t elapsed_ms) noexcept;

// The dial failure's text, then "; " + stage + " " + address + ": " + error
// for each attempt in order.
std::string swarm_dial_failure_reason(const gateway::executor_error& error,
                                      const std::vector<transport::dial_attempt>& attempts);

struct swarm_chat_options {
  // Offered the turn once a peer is picked; empty yields nothing.
  family_verified_chat_fn family_verified;
  // Where the shadow policy's variables are read.
  env_reader env = process_env;
  // Where the turn's hub client comes from; null: the hub built into the
  // program.
  std::shared_ptr<const hub_service> hub = nullptr;
};

// The reply (completion_tokens, content, elapsed_ms, family_engage, mode,
// tokens_per_second), family-verified chat's reply with `served_by` "swarm"
// and `family_verified` true, or nothing.
asio::awaitable<std::optional<chat_reply>> swarm_chat(swarm_turn turn, swarm_chat_options options);

}  // namespace cvn::desktop
