#pragma once
// The shadow scheduler: ranks the swarm peers that could serve a chat request
// by predicted completion time, names the peer it would pick and compares
// that with the production route's choice. Nothing acts on its result; the
// chat's swarm route only records it beside what production did.
//
// Pure functions of their arguments: any thread may call them, nothing is
// locked. The caller copies each peer's metrics before the call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/scheduler/shadow_policy.hpp"
#include "cvn/types/peer_metrics_snapshot.hpp"

namespace cvn::scheduler {

// The label of every decision: the ranking is never acted on.
inline constexpr std::string_view shadow_label = "shadow-no-action";

// Added to a peer's predicted time for every failed contact on record.
inline constexpr double failure_penalty_ms = 50.0;
// The pick list never holds more records than this.
inline constexpr std::size_t max_pick_list = 8;

// One swarm peer as the chat's roster and metrics table describe it.
struct shadow_peer {
  std::optional<std::uint64_t> advertised_queue_ms;  // the roster row's queue time
  std::string peer_id;
  std::uint32_t free_slots = 0;
  bool dialable = false;  // the peer lists a direct QUIC address
  peer_metrics_snapshot metrics;
};

struct shadow_inputs {
  std::string excluded_peer_id;  // this node's own
  std::vector<shadow_peer> peers;
  std::string profile_id;  // the requested profile
  std::optional<std::string> production_pick;
  std::uint32_t prompt_tokens_estimate = 0;
  std::uint32_t output_tokens_estimate = 0;
  shadow_policy policy;
};

// One ranked peer as the decision reports it.
struct shadow_candidate {
  std::string peer_id;
  std::optional<double> predicted_ms;  // absent when not finite
  std::optional<double> advertised_queue_ms;
  std::optional<double> measured_queue_estimate_ms;
  double effective_queue_ms = 0.0;  // the queue time the prediction used
  bool eligible = false;            // the peer reports a free slot
  bool measured = false;            // this node holds a measurement of the peer

  friend bool operator==(const shadow_candidate&, const shadow_candidate&) = default;
};

struct shadow_decision {
  std::string label;  // always shadow_label
  std::string profile;
  std::uint32_t prompt_tokens_estimate = 0;
  std::uint32_t output_tokens_estimate = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t measured_count = 0;
  shadow_policy policy;
  std::vector<shadow_candidate> ranked;  // best prediction first; not cut
  std::optional<std::string> pick;
  std::optional<std::string> production_pick;
  std::optional<bool> agree;  // present only when both picks are

  friend bool operator==(const shadow_decision&, const shadow_decision&) = default;
};

// A candidate with what its prediction needs, for the pick list.
struct scored_candidate {
  std::string peer_id;
  std::string scheduling_label;  // of the requested profile
  std::optional<std::uint64_t> advertised_queue_ms;
  std::optional<double> measured_queue_estimate_ms;
  double effective_queue_ms = 0.0;
  double rtt_ms = 0.0;                  // 0 when never probed
  double prefill_tokens_per_ms = 0.0;   // 0 when unknown
  double decode_tokens_per_ms = 0.0;    // 0 when unknown
  double failure_penalty_ms = 0.0;
  bool eligible = false;
  bool measured = false;
};

// Round trip, effective queue, prefill and decode time and failure penalty;
// a rate of 0 or less makes its time, and so the sum, infinite.
double predicted_ms(const scored_candidate& c, std::uint32_t prompt_tokens_estimate,
                    std::uint32_t output_tokens_estimate) noexcept;

// Scores one peer against the requested profile: its queue times weighted
// and capped by the policy, its round trip, rates and failures from its
// metrics entry for that profile.
scored_candidate score_shadow_candidate(const shadow_peer& peer, std::string_view profile_id,
                                        std::uint32_t prompt_tokens_estimate, const shadow_policy& policy);

// The eligible records that carry `label`, best predicted time first (ties
// by peer id bytes), cut to `length` and to max_pick_list.
std::vector<scored_candidate> shadow_pick_list(const std::vector<scored_candidate>& records,
                                               std::string_view label, std::uint32_t prompt_tokens_estimate,
                                               std::uint32_t output_tokens_estimate, std::size_t length);

// The text itself when it is a scheduling label ("cvn", a lower label, a
// lower label that may hold "_", "v" and digits, joined by ":"); otherwise
// "cvn:s", the lowercase hex of its bytes and ":x:v1".
std::string scheduling_label(std::string_view text);

// Ranks the dialable peers other than the excluded one. Never fails: no
// candidates give an empty ranking and no pick.
shadow_decision shadow_rank(const shadow_inputs& inputs);

}  // namespace cvn::scheduler
