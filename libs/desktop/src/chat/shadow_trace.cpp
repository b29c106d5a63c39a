/*
 * Records scheduler shadow decisions as telemetry. trace_shadow_decision copies a trace's roster
 * candidates into scheduler inputs, ranks them with shadow_rank, and logs the shadow pick next to
 * production's. trace_shadow_realized logs a failed outcome under the trace's id, or under a fresh
 * id when no trace is given. Trace ids are shadow_trace_prefix followed by random hex, or by a
 * counter and the clock when the random source fails.
 */
#include "cvn/desktop/chat/shadow_trace.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "cvn/scheduler/decision_json.hpp"
#include "cvn/types/random.hpp"

namespace cvn::desktop {
namespace {

// One digit after the decimal point, as the decision event shows times.
std::string one_decimal(double v) {
  char buf[64];
  // Rounds to one decimal: 12.345 gives "12.3".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string fallback_hex() {
  // Shared by every caller. The atomic increment gives concurrent callers distinct values even
  // within one clock tick.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char buf[2 * shadow_trace_random_bytes + 1];
  // The counter is masked to 56 bits so it fits 14 hex digits, followed by 16 digits of the clock:
  // counter 1 and clock 0x2a give 00000000000001000000000000002a.
  std::snprintf(buf, sizeof buf, "%014llx%016llx", static_cast<unsigned long long>(counter.fetch_add(1) & 0xFFFFFFFFFFFFFFULL),
                static_cast<unsigned long long>(now));
  return buf;
}

}  // namespace

std::string new_shadow_trace_id() {
  auto hex = random_hex(shadow_trace_random_bytes);
  return std::string(shadow_trace_prefix) + (hex ? *hex : fallback_hex());
}

std::optional<std::string> trace_shadow_decision(telemetry::telemetry& recorder, const shadow_trace& trace,
                                                 std::string_view profile_id, std::string_view production_pick) {
  scheduler::shadow_inputs in;
  // This node is excluded from the ranking by its id.
  in.excluded_peer_id = trace.own_peer_id;
  in.peers.reserve(trace.candidates.size());
  for (const roster_candidate& c : trace.candidates) {
    in.peers.push_back({c.advertised_queue_ms, c.peer_id, c.free_slots, c.direct_dialable, c.metrics});
  }
  in.profile_id = std::string(profile_id);
  in.production_pick = std::string(production_pick);
  in.prompt_tokens_estimate = trace.prompt_tokens_estimate;
  in.output_tokens_estimate = trace.output_tokens_estimate;
  in.policy = trace.policy;
  const scheduler::shadow_decision d = scheduler::shadow_rank(in);

  // The ranking puts unpredicted entries last, so an unpredicted first
  // entry means none has a prediction.
  const std::string predicted = !d.ranked.empty() && d.ranked.front().predicted_ms
                                    ? one_decimal(*d.ranked.front().predicted_ms)
                                    : std::string("unmeasured");
  // Three values: unknown when shadow_rank left agree empty.
  const std::string agree = d.agree ? (*d.agree ? "true" : "false") : "unknown";
  const std::string candidates = std::to_string(d.candidate_count);
  const std::string measured = std::to_string(d.measured_count);
  const std::string decision = scheduler::shadow_decision_json(d);
  recorder.record_event(telemetry::telemetry_level::info, scheduler::decision_event,
                        {{"label", d.label},
                         {"trace", trace.trace_id},
                         {"profile", profile_id},
                         {"pick", d.pick ? std::string_view(*d.pick) : std::string_view("none")},
                         {"pick_predicted_ms", predicted},
                         {"production_pick", production_pick},
                         {"agree", agree},
                         {"candidates", candidates},
                         {"measured", measured},
                         {scheduler::decision_field, decision}});
  // Returns the shadow pick, or none when the ranking chose no peer.
  return d.pick;
}

void trace_shadow_realized(telemetry::telemetry& recorder, const shadow_trace* trace, std::string_view profile_id,
                           std::string_view production_peer, std::optional<std::string_view> shadow_pick,
                           std::string_view reason, std::optional<std::uint64_t> wall_ms) {
  // Without a trace a fresh id is made, so this event shares no id with an earlier decision event.
  const std::string id = trace ? trace->trace_id : new_shadow_trace_id();
  const std::string wall = wall_ms ? std::to_string(*wall_ms) : std::string("unknown");
  // served_by is fixed to "failed", and a missing shadow pick or wall time is logged as "none" or
  // "unknown".
  recorder.record_event(telemetry::telemetry_level::info, shadow_realized_event,
                        {{"label", scheduler::shadow_label},
                         {"trace", id},
                         {"profile", profile_id},
                         {"production_peer", production_peer},
                         {"shadow_pick", shadow_pick.value_or("none")},
                         {"served_by", "failed"},
                         {"reason", reason},
                         {"wall_ms", wall}});
}

}  // namespace cvn::desktop
