#pragma once
// The shadow scheduler's two events in a swarm chat turn. The turn picks its
// peer by the production rule; beside it the shadow scheduler ranks the same
// roster peers by predicted time and names the peer it would have picked.
// It only observes: "sched.shadow.decision" records its ranking once the
// candidates are known, and "sched.shadow.realized" how a failed turn ended
// (the swarm chat records the served form itself). Both events of one turn
// carry the same trace id.
//
// Neither routine fails or keeps state; each records exactly one event at
// level info. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/chat/peer_candidates.hpp"
#include "cvn/scheduler/shadow.hpp"
#include "cvn/telemetry/telemetry.hpp"

namespace cvn::desktop {

inline constexpr std::string_view shadow_realized_event = "sched.shadow.realized";
inline constexpr std::string_view shadow_trace_prefix = "shadow-";
// Random bytes of a trace id. The event log masks every run of 32 or more
// hex digits as a possible secret, which would turn every trace id into the
// same mask; 15 bytes (30 digits) stay readable and are still unique.
inline constexpr std::size_t shadow_trace_random_bytes = 15;

// The context one swarm turn builds and hands to both routines.
struct shadow_trace {
  std::string trace_id;  // new_shadow_trace_id()
  std::string own_peer_id;  // never a candidate
  std::vector<roster_candidate> candidates;  // the roster peers other than this node, in roster order
  scheduler::shadow_policy policy;
  std::uint32_t prompt_tokens_estimate = 0;
  std::uint32_t output_tokens_estimate = 0;
};

// "shadow-" and the lowercase hex of fresh random bytes from the system's
// cryptographic source (from a process counter and the clock in the
// unlikely case the source gives nothing, so ids stay distinct).
std::string new_shadow_trace_id();

// Ranks the candidates (the production pick text, possibly "none", handed on
// unchanged) and records "sched.shadow.decision" with label, trace,
// profile, pick, pick_predicted_ms, production_pick, agree, candidates,
// measured and decision. Answers the shadow pick, if any.
std::optional<std::string> trace_shadow_decision(telemetry::telemetry& recorder, const shadow_trace& trace,
                                                 std::string_view profile_id, std::string_view production_pick);

// Records "sched.shadow.realized" for a failed turn: label, trace (a fresh
// id when the turn had no trace yet), profile, production_peer, shadow_pick
// ("none" without one), served_by "failed", reason and wall_ms ("unknown"
// without a duration).
void trace_shadow_realized(telemetry::telemetry& recorder, const shadow_trace* trace, std::string_view profile_id,
                           std::string_view production_peer, std::optional<std::string_view> shadow_pick,
                           std::string_view reason, std::optional<std::uint64_t> wall_ms);

}  // namespace cvn::desktop
