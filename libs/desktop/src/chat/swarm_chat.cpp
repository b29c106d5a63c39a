/*
 * Runs one swarm chat turn: it looks up the hub client, the profile's peer roster and this node's
 * identity, picks the first eligible peer and has it answer, falling back to this node's own
 * executor when the remote attempt fails. swarm_chat fixes the order: peer lookup, metrics table,
 * shadow trace, pick, an optional family-verified offer, the remote attempt, the local fallback,
 * then finish_swarm_reply, which trims the text and writes the completion and shadow records.
 * Blocking work such as the hub client, roster, identity and metrics store runs through
 * run_blocking on the turn's pool. The metrics table and the last remote dial are shared across
 * turns in the state's chat section and are read and replaced under its lock. Each path that ends
 * with no reply records a shadow-realized event with a reason such as "tracker",
 * "no_eligible_peer" or "empty_reply".
 */
#include "cvn/desktop/chat/swarm_chat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

#include "core/identity_call.hpp"
#include "cvn/desktop/chat/peer_candidates.hpp"
#include "cvn/desktop/chat/receipt_upload.hpp"
#include "cvn/desktop/chat/shadow_trace.hpp"
#include "cvn/desktop/chat/swarm_request.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/node/network_metrics.hpp"
#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/scheduler/shadow.hpp"
#include "cvn/scheduler/shadow_policy.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;

constexpr std::string_view remote_mode_prefix = "swarm \u2014 remote peer ";
constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view relayed_suffix = " (relayed)";
// How many leading bytes of the peer id the mode text shows; a shorter id is shown whole.
constexpr std::size_t mode_peer_chars = 12;
constexpr std::string_view served_remote = "remote";
// The served_by values of the completion event. served_answer keeps views of these static strings,
// so the views stay valid.
constexpr std::string_view served_local_fallback = "local_fallback";
// Printed in place of a timing that the metrics table does not have.
constexpr std::string_view unmeasured = "unmeasured";
// What the mode names when the peer was reached but the request did not
// leave.
constexpr std::string_view send_failed_reason = "send";

// The own executor's label, then " (remote failed: " + what failed + ")".
std::string swarm_remote_failed_mode(std::string_view label, std::string_view what) {
  // For example, label "local" and what "send" give "local (remote failed: send)".
  return std::string(label).append(" (remote failed: ").append(what).append(")");
}

// ---- the blocking steps, each a named call object for run_blocking ------------------

struct swarm_roster_call {
  std::shared_ptr<tracker_api::tracker_client> client;
  std::string profile_id;
  // Fetches at most tracker_api::roster_limit roster entries for the profile; run on the blocking
  // pool.
  result<std::vector<tracker_api::peer_entry>, tracker_api::tracker_error> operator()() const {
    return tracker_api::fetch_peer_roster(*client, profile_id, tracker_api::roster_limit);
  }
};

struct metrics_call {
  fs::path path;
  std::shared_ptr<telemetry::telemetry> recorder;
  // Opens the persistent store at the given path; the result may be null, and turn_metrics handles
  // that case.
  std::shared_ptr<node::network_metrics> operator()() const { return node::open_metrics_store_task(path, recorder); }
};

// The process's metrics table: the state's, or one opened now and
// installed unless another turn installed its own meanwhile.
asio::awaitable<std::shared_ptr<node::network_metrics>> turn_metrics(const swarm_turn& turn) {
  {
    // Fast path: a table that an earlier turn installed is reused and nothing is opened.
    auto inner = co_await turn.state->chat.lock();
    if (inner->metrics_store) co_return inner->metrics_store;
  }
  std::shared_ptr<node::network_metrics> opened;
  std::string failure;
  // The chat lock is not held while the store opens, so two turns can both get this far; the
  // recheck below settles which table is kept.
  try {
    metrics_call call{turn.data_dir / "state.sqlite", turn.state->telemetry};
    opened = co_await run_blocking(*turn.blocking, std::move(call));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A throw and a null result both end up here. The failure is logged as a warning and an
  // in-memory table from new_memory_only_metrics is used instead.
  if (!opened) {
    if (failure.empty()) failure = "the metrics store task gave no table";
    turn.state->telemetry->record_event(telemetry_level::warn, swarm_error_event,
                                        {{"phase", "metrics_open"}, {"error", failure}});
    opened = node::new_memory_only_metrics(turn.state->telemetry);
  }
  // Recheck under the lock. If another turn installed a table meanwhile, that one wins and this
  // turn's table is dropped, so all turns share one table.
  auto inner = co_await turn.state->chat.lock();
  if (inner->metrics_store) co_return inner->metrics_store;
  inner->metrics_store = opened;
  co_return opened;
}

// The cached remote dial of this profile and peer, or a new one that
// replaces the cached one.
asio::awaitable<std::shared_ptr<node::remote_dial>> turn_remote_dial(const swarm_turn& turn, const swarm_pick& pick,
                                                                     const node::node_identity& identity,
                                                                     std::shared_ptr<node::network_metrics> metrics) {
  // For example, profile "p1" and peer "peerA" give "p1|peerA". Only one dial is cached, so a turn
  // for another profile or peer replaces it.
  const std::string key = turn.profile_id + "|" + pick.peer_id;
  std::shared_ptr<node::remote_dial> dial;
  std::shared_ptr<node::relay_ticket_cache> tickets;
  {
    // The tickets are read under the hosting lock, and that lock is released before the chat lock
    // is taken, so this function never holds both locks at once.
    auto hosting = co_await turn.state->hosting.lock();
    tickets = hosting->relay_tickets;
  }
  {
    auto inner = co_await turn.state->chat.lock();
    if (inner->last_remote_dial && inner->last_remote_dial->first == key) {
      dial = inner->last_remote_dial->second;
    } else {
      // A new dial gets the metrics table, the state's unreachable-direct set, the pool, and relay
      // tickets when hosting has a cache.
      dial = node::remote_dial_new(pick.primary_address, pick.peer_id, identity);
      dial->metrics = std::move(metrics);
      dial->unreachable = turn.state->unreachable_direct;
      if (tickets) dial->relay_tickets = node::relay_ticket_source_from(tickets);
      dial->blocking_pool = turn.blocking;
      inner->last_remote_dial = std::make_pair(key, dial);
    }
  }
  // These are set on every call, including on a cached dial, so a reused dial takes this roster's
  // queue time and dialable addresses.
  dial->set_advertised_queue(pick.queue_ms);
  dial->set_candidate_addrs(pick.dialable);
  co_return dial;
}

// For example, 12.34 gives "12.3", and no value gives "unmeasured".
std::string swarm_one_decimal(std::optional<double> v) {
  if (!v) return std::string(unmeasured);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", *v);
  return buf;
}

// For example, "  hi\n" gives "hi"; empty or all-whitespace input gives "".
std::string trim_white(std::string_view s) {
  constexpr std::string_view white = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(white);
  return std::string(s.substr(first, last - first + 1));
}

// How the turn's answer was had: the text and count, who served it and the
// mode text; or the failure of the local fallback.
struct served_answer {
  swarm_answer answer;
  std::string_view served_by;
  std::string mode;
};

// Runs the same request shape on this node's serving executor, with a fresh request id, and
// streams deltas through emit. It fails with text when there is no executor, when execute fails,
// or when the stream ends with an error event or early.
asio::awaitable<result<swarm_answer, std::string>> local_fallback(const swarm_turn& turn, swarm_delta_sink emit) {
  if (!turn.serving_executor) co_return unexpected(std::string("no serving executor"));
  gateway::execution_request request =
      build_swarm_inference_request(turn.profile_id, turn.lease, turn.messages, turn.temperature, turn.max_tokens);
  auto executing = turn.serving_executor->execute(std::move(request));
  auto stream = co_await std::move(executing);
  if (!stream) co_return unexpected(gateway::display_text(stream.error()));
  auto reading = chat_stream_to_end(std::move(*stream), std::move(emit));
  auto read = co_await std::move(reading);
  if (!read) co_return unexpected(display_text(read.error()));
  co_return std::move(*read);
}

// The hub client, the profile's roster and this node's identity; none
// after recording which of them failed.
struct turn_peers {
  std::shared_ptr<tracker_api::tracker_client> client;
  std::vector<tracker_api::peer_entry> roster;
  node::node_identity identity;
};

// Three blocking steps run in order: hub client, roster, identity. The first failure records a
// shadow-realized event with production peer "none" and the failing phase, then ends the lookup.
// Tracker and roster failures also record a swarm error; an identity failure records only the
// shadow event.
asio::awaitable<std::optional<turn_peers>> look_up_peers(swarm_turn turn,
                                                         std::shared_ptr<const hub_service> hub) {
  const std::shared_ptr<telemetry::telemetry> recorder = turn.state->telemetry;
  auto& rec = *recorder;
  hub_client_call hub_call{hub, turn.hub, turn.data_dir, recorder, &turn.state->identity_cell};
  auto client = co_await run_blocking(*turn.blocking, std::move(hub_call));
  if (!client) {
    rec.record_event(telemetry_level::warn, swarm_error_event,
                     {{"phase", "tracker"}, {"error", display_text(client.error())}});
    trace_shadow_realized(rec, nullptr, turn.profile_id, "none", std::nullopt, "tracker", std::nullopt);
    co_return std::nullopt;
  }
  swarm_roster_call lookup{*client, turn.profile_id};
  auto roster = co_await run_blocking(*turn.blocking, std::move(lookup));
  if (!roster) {
    rec.record_event(telemetry_level::warn, swarm_error_event,
                     {{"phase", "lookup"}, {"error", tracker_api::display_text(roster.error())}});
    trace_shadow_realized(rec, nullptr, turn.profile_id, "none", std::nullopt, "lookup", std::nullopt);
    co_return std::nullopt;
  }
  identity_call who{&turn.state->identity_cell, turn.data_dir, recorder};
  auto identity = co_await run_blocking(*turn.blocking, std::move(who));
  if (!identity) {
    trace_shadow_realized(rec, nullptr, turn.profile_id, "none", std::nullopt, "identity", std::nullopt);
    co_return std::nullopt;
  }
  co_return turn_peers{std::move(*client), std::move(*roster), std::move(*identity)};
}

// The shadow context: every other roster peer is a candidate, eligible or
// not.
shadow_trace build_shadow_trace(const swarm_turn& turn, const env_reader& env,
                                const std::vector<tracker_api::peer_entry>& roster, const std::string& own_peer_id,
                                std::shared_ptr<node::network_metrics> metrics) {
  shadow_trace trace;
  trace.trace_id = new_shadow_trace_id();
  trace.own_peer_id = own_peer_id;
  // Walks the roster with this node's id and the metrics table, collecting candidates until the
  // walk yields none.
  roster_candidates walk(roster, own_peer_id, std::move(metrics));
  while (auto c = walk.next_roster_candidate()) trace.candidates.push_back(std::move(*c));
  // The policy is reloaded from the environment on every turn.
  trace.policy = scheduler::load_shadow_policy(env, *turn.state->telemetry);
  trace.prompt_tokens_estimate = swarm_prompt_tokens_estimate(turn.messages);
  // The output estimate is the turn's max_tokens, or swarm_output_tokens_default when unset.
  trace.output_tokens_estimate = turn.max_tokens.value_or(swarm_output_tokens_default);
  return trace;
}

std::optional<std::string_view> shadow_view(const std::optional<std::string>& shadow_pick) {
  // The view points into the caller's string and is valid only while shadow_pick lives.
  return shadow_pick ? std::optional<std::string_view>(*shadow_pick) : std::nullopt;
}

// Family-verified chat, with the picked peer as the elected verifier: its
// reply marked as served by the swarm, or none. Its verifiers are dialled
// directly only: a relay circuit is never handed over.
asio::awaitable<std::optional<chat_reply>> offer_family_verified(swarm_turn turn, family_verified_chat_fn family_verified,
                                                           swarm_pick pick, node::node_identity identity,
                                                           swarm_delta_sink emit) {
  // The verifier address is the peer's direct address, or an empty string when it has none, so a
  // relay-only peer is offered without an address.
  family_verified_turn offer{turn.max_tokens,
                             turn.state,
                             turn.profile_id,
                             turn.messages,
                             pick.direct_address.value_or(std::string()),
                             pick.peer_id,
                             std::move(identity),
                             pick.cohort,
                             [emit](std::string text) { emit(text); },
                             turn.lease};
  auto verifying = family_verified(std::move(offer));
  std::optional<chat_reply> verified = co_await std::move(verifying);
  // The swarm marking and the family_verified flag are set only when a reply came back.
  if (verified) {
    verified->served_by = "swarm";
    verified->family_verified = true;
  }
  co_return verified;
}

asio::awaitable<void> note_elected_fell_back(std::shared_ptr<desktop_state> state) {
  // Records in the shared chat state that the elected path fell back. swarm_chat awaits this
  // before each remote attempt, whether or not a family-verified offer was made.
  auto inner = co_await state->chat.lock();
  inner->family_engage_last = std::string(elected_fell_back);
}

// The mode label of this node's own executor: the cloud's while a cloud
// profile is hosted.
asio::awaitable<std::string> own_executor_label(std::shared_ptr<desktop_state> state) {
  // "local" stays unless the hosting state holds a cloud label.
  std::string label = "local";
  auto inner = co_await state->hosting.lock();
  if (inner->cloud_label) label = *inner->cloud_label;
  co_return label;
}

// The remote attempt: the peer's answer, or the mode text the fallback
// will carry. `started` is when the dial began.
struct remote_attempt {
  // Empty when the peer gave no answer; in that case fallback_mode holds the mode text that the
  // local answer will carry.
  std::optional<served_answer> served;
  std::string fallback_mode;
  std::chrono::steady_clock::time_point started;
};

// Sends the request to the picked peer through its cached dial and reads
// the answer; a served turn's receipt is uploaded by a task the turn does
// not wait for.
asio::awaitable<remote_attempt> try_picked_peer(swarm_turn turn, swarm_pick pick, node::node_identity identity,
                                                std::shared_ptr<node::network_metrics> metrics,
                                                std::shared_ptr<tracker_api::tracker_client> client,
                                                swarm_delta_sink emit) {
  auto& rec = *turn.state->telemetry;
  auto dial_step = turn_remote_dial(turn, pick, identity, std::move(metrics));
  std::shared_ptr<node::remote_dial> dial = co_await std::move(dial_step);
  remote_attempt out;
  // The clock starts once the dial object is taken from the cache or built, before the request
  // goes out, so the elapsed time covers connect, send and streaming, and any local fallback after
  // them.
  out.started = std::chrono::steady_clock::now();
  gateway::execution_request request =
      build_swarm_inference_request(turn.profile_id, turn.lease, turn.messages, turn.temperature, turn.max_tokens);
  // The id is kept because the request is moved into the dial task; it is used later to take the
  // receipt.
  const std::string request_id = request.request_id;
  auto dialing = node::remote_dial_task(std::move(request), dial);
  auto stream = co_await std::move(dialing);
  if (!stream) {
    const node::remote_failure& failure = stream.error();
    // A failure at any step other than send reports the dial's attempt list and uses
    // dial_failed_mode.
    if (failure.step != node::remote_step::send) {
      rec.record_event(telemetry_level::warn, swarm_fallback_event,
                       {{"reason", swarm_dial_failure_reason(failure.error, dial->report())}});
      out.fallback_mode = std::string(dial_failed_mode);
      co_return out;
    }
    // The peer was reached, but the request did not leave.
    rec.record_event(telemetry_level::warn, swarm_fallback_event,
                     {{"reason", gateway::display_text(failure.error) + "; the request could not be sent"}});
    auto labelling = own_executor_label(turn.state);
    const std::string label = co_await std::move(labelling);
    // With the default label this gives "local (remote failed: send)".
    out.fallback_mode = swarm_remote_failed_mode(label, send_failed_reason);
    co_return out;
  }
  auto reading = chat_stream_to_end(std::move(*stream), std::move(emit));
  auto read = co_await std::move(reading);
  // The stream ended early or with an error event; the mode names that reason after the own
  // executor's label.
  if (!read) {
    const std::string reason = display_text(read.error());
    rec.record_event(telemetry_level::warn, swarm_fallback_event, {{"reason", reason}});
    auto labelling = own_executor_label(turn.state);
    const std::string label = co_await std::move(labelling);
    out.fallback_mode = swarm_remote_failed_mode(label, reason);
    co_return out;
  }
  const auto path = dial->path();
  // Relayed only when the dial's path went over a relay; a missing path counts as not relayed.
  const bool relayed = path && path->route == transport::dial_route::relay;
  out.served = served_answer{std::move(*read), served_remote, swarm_remote_mode(pick.peer_id, relayed)};
  // The upload runs only when the dial holds a receipt for this request id. It is spawned on this
  // coroutine's executor and is not awaited.
  if (auto receipt = dial->take_receipt(request_id)) {
    const auto ex = co_await asio::this_coro::executor;
    spawn_job_receipt_upload(ex, turn.blocking,
                             receipt_upload{std::move(client), turn.state->telemetry, turn.data_dir, pick.peer_id,
                                            std::move(*receipt)});
  }
  co_return out;
}

// The peer's smoothed timings of the profile, when the table has them.
struct peer_timings {
  std::optional<double> ttft;
  std::optional<double> total;
};

peer_timings timings_of(const std::shared_ptr<node::network_metrics>& metrics, const std::string& peer_id,
                        const std::string& profile) {
  peer_timings out;
  // A null table gives two empty timings.
  if (!metrics) return out;
  const peer_metrics_snapshot snap = metrics->snapshot(peer_id);
  // When the snapshot lists the profile more than once, the last entry wins.
  for (const auto& p : snap.profiles) {
    if (p.profile_id != profile) continue;
    out.ttft = p.ttft_ms;
    out.total = p.total_ms;
  }
  return out;
}

// The reply of a served turn, after its completion and shadow records; none
// when the answer is blank.
std::optional<chat_reply> finish_swarm_reply(telemetry::telemetry& rec, const shadow_trace& trace, const std::string& profile,
                                       const std::string& peer_id, const std::optional<std::string>& shadow_pick,
                                       served_answer served, std::chrono::steady_clock::time_point started,
                                       const std::shared_ptr<node::network_metrics>& metrics) {
  // A whitespace-only answer counts as blank.
  std::string content = trim_white(served.answer.text);
  // Measured from the start of the remote attempt, so a local fallback's time is included.
  const std::uint64_t elapsed_ms = whole_ms_since(started);
  if (content.empty()) {
    rec.record_event(telemetry_level::warn, swarm_empty_event);
    trace_shadow_realized(rec, &trace, profile, peer_id, shadow_view(shadow_pick), "empty_reply", elapsed_ms);
    return std::nullopt;
  }
  const std::uint32_t tokens = served.answer.completion_tokens;
  const std::string tokens_text = std::to_string(tokens);
  const std::string elapsed_text = std::to_string(elapsed_ms);
  // The numbers are written as decimal strings.
  rec.record_event(telemetry_level::info, swarm_completed_event,
                   {{"served_by", served.served_by}, {"completion_tokens", tokens_text}, {"elapsed_ms", elapsed_text}});

  const peer_timings timings = timings_of(metrics, peer_id, profile);
  const std::string ttft_text = swarm_one_decimal(timings.ttft);
  const std::string total_text = swarm_one_decimal(timings.total);
  // Pairs the production peer with the shadow pick, the wall time and the table's smoothed
  // timings, so the two choices can be compared.
  rec.record_event(telemetry_level::info, shadow_realized_event,
                   {{"label", scheduler::shadow_label},
                    {"trace", trace.trace_id},
                    {"profile", profile},
                    {"production_peer", peer_id},
                    {"shadow_pick", shadow_view(shadow_pick).value_or("none")},
                    {"served_by", served.served_by},
                    {"wall_ms", elapsed_text},
                    {"ttft_ewma_ms", ttft_text},
                    {"total_ewma_ms", total_text}});

  chat_reply reply;
  reply.completion_tokens = tokens;
  reply.content = std::move(content);
  reply.elapsed_ms = elapsed_ms;
  // The engage note carries elected_fell_back, because this reply did not come from the
  // family-verified path.
  reply.family_engage = engage_note{false, std::string(elected_fell_back), std::nullopt, std::nullopt};
  reply.mode = std::move(served.mode);
  // For example, 120 tokens in 4000 ms gives 30.0.
  reply.tokens_per_second = swarm_tokens_per_second(tokens, elapsed_ms);
  return reply;
}

}  // namespace

// ---- the pure steps ---------------------------------------------------------------

std::optional<swarm_pick> pick_swarm_peer(const std::vector<tracker_api::peer_entry>& roster,
                                          std::string_view own_peer_id, execution_preset preset) {
  // Eligible means not this node, free_slots not zero, and at least one address that
  // cross_profile_dial_address accepts.
  auto eligible = [&](const tracker_api::peer_entry& e) {
    return e.peer_id != own_peer_id && e.free_slots != 0 &&
           std::any_of(e.addresses.begin(), e.addresses.end(),
                       [](const std::string& a) { return cross_profile_dial_address(a); });
  };
  auto first_direct = [](const tracker_api::peer_entry& e) -> std::optional<std::string> {
    for (const auto& a : e.addresses)
      if (direct_dial_address(a)) return a;
    return std::nullopt;
  };

  // Roster order decides: the first eligible entry is picked.
  auto it = std::find_if(roster.begin(), roster.end(), eligible);
  if (it == roster.end()) return std::nullopt;
  swarm_pick pick;
  pick.peer_id = it->peer_id;
  pick.queue_ms = it->queue_ms;
  for (const auto& a : it->addresses)
    if (cross_profile_dial_address(a)) pick.dialable.push_back(a);
  // The vector has an element because eligible required at least one such address.
  pick.primary_address = pick.dialable.front();
  pick.direct_address = first_direct(*it);

  // Only the deep, verified and maximum presets collect a cohort.
  const bool with_cohort = preset == execution_preset::deep || preset == execution_preset::verified ||
                           preset == execution_preset::maximum;
  if (with_cohort) {
    // Later eligible peers, in roster order, up to swarm_cohort_max. Each gets its direct address
    // or an empty string. Every peer before the pick was ineligible, so none is passed over.
    for (auto next = std::next(it); next != roster.end() && pick.cohort.size() < swarm_cohort_max; ++next) {
      if (!eligible(*next)) continue;
      pick.cohort.push_back({first_direct(*next).value_or(std::string()), next->peer_id});
    }
  }
  return pick;
}

std::uint32_t swarm_prompt_tokens_estimate(const std::vector<chat_turn>& messages) noexcept {
  std::uint64_t chars = 0;
  for (const auto& m : messages) {
    // Every byte that does not continue a UTF-8 sequence starts a scalar value.
    for (unsigned char c : m.content) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  }
  if (chars == 0) return 0;
  // About four characters per token, rounded up: 1 gives 1, 4 gives 1, 5 gives 2.
  const std::uint64_t estimate = (chars + 3) / 4;
  // Clamped so that a huge transcript cannot wrap the 32-bit result.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(estimate, std::numeric_limits<std::uint32_t>::max()));
}

// For a 16-character id, the result is the prefix, the id's first 12 characters, the ellipsis, and
// " (relayed)" when the turn went over a relay.
std::string swarm_remote_mode(std::string_view peer_id, bool relayed) {
  std::string mode(remote_mode_prefix);
  mode.append(peer_id.substr(0, mode_peer_chars)).append(ellipsis);
  if (relayed) mode.append(relayed_suffix);
  return mode;
}

double swarm_tokens_per_second(std::uint32_t completion_tokens, std::uint64_t elapsed_ms) noexcept {
  // A zero on either side gives 0.0, which also avoids dividing by zero. For example, 120 tokens
  // in 4000 ms gives 30.0.
  if (completion_tokens == 0 || elapsed_ms == 0) return 0.0;
  return static_cast<double>(completion_tokens) * 1000.0 / static_cast<double>(elapsed_ms);
}

std::string swarm_dial_failure_reason(const gateway::executor_error& error,
                                      const std::vector<transport::dial_attempt>& attempts) {
  std::string reason = gateway::display_text(error);
  // Each attempt, in order, appends "; stage address: error" after the error's own text.
  for (const auto& a : attempts) reason.append("; ").append(a.stage).append(" ").append(a.address).append(": ").append(a.error);
  return reason;
}

// ---- the turn ---------------------------------------------------------------------

asio::awaitable<std::optional<chat_reply>> swarm_chat(swarm_turn turn, swarm_chat_options options) {
  // Uses the hub from the options when it is set, otherwise the built-in service.
  auto looking = look_up_peers(turn, options.hub ? options.hub : built_in_hub_service());
  std::optional<turn_peers> peers = co_await std::move(looking);
  if (!peers) co_return std::nullopt;
  // This id keeps this node out of both the pick and the shadow candidates.
  const std::string own_peer_id = peers->identity.peer_id();

  auto metrics_step = turn_metrics(turn);
  std::shared_ptr<node::network_metrics> metrics = co_await std::move(metrics_step);
  const shadow_trace trace = build_shadow_trace(turn, options.env, peers->roster, own_peer_id, metrics);

  telemetry::telemetry& rec = *turn.state->telemetry;
  const std::optional<swarm_pick> picked = pick_swarm_peer(peers->roster, own_peer_id, turn.preset);
  if (!picked) {
    // The shadow decision is still traced when there is no pick, with production peer "none".
    const auto shadow = trace_shadow_decision(rec, trace, turn.profile_id, "none");
    trace_shadow_realized(rec, &trace, turn.profile_id, "none", shadow, "no_eligible_peer", std::nullopt);
    co_return std::nullopt;
  }
  const swarm_pick& pick = *picked;
  rec.record_event(telemetry_level::info, swarm_event, {{"peer", pick.peer_id}, {"addr", pick.primary_address}});
  // The shadow pick is decided alongside the real one; it is recorded and never served.
  const std::optional<std::string> shadow_pick = trace_shadow_decision(rec, trace, turn.profile_id, pick.peer_id);

  swarm_delta_sink emit = [emitter = turn.emitter](std::string_view delta) { emitter(delta); };
  if (options.family_verified) {
    auto verifying = offer_family_verified(turn, options.family_verified, pick, peers->identity, emit);
    std::optional<chat_reply> verified = co_await std::move(verifying);
    // A verified reply ends the turn here. Without one, the turn goes on to the direct remote
    // attempt.
    if (verified) co_return verified;
  }
  auto noting = note_elected_fell_back(turn.state);
  co_await std::move(noting);

  auto attempting = try_picked_peer(turn, pick, peers->identity, metrics, peers->client, emit);
  remote_attempt attempt = co_await std::move(attempting);
  if (!attempt.served) {
    auto falling_back = local_fallback(turn, emit);
    auto local = co_await std::move(falling_back);
    if (!local) {
      rec.record_event(telemetry_level::warn, swarm_error_event,
                       {{"phase", "local_fallback"}, {"error", local.error()}});
      trace_shadow_realized(rec, &trace, turn.profile_id, pick.peer_id, shadow_view(shadow_pick),
                            "local_fallback:" + local.error(), whole_ms_since(attempt.started));
      co_return std::nullopt;
    }
    // A local answer carries the remote attempt's fallback_mode as its mode text.
    attempt.served = served_answer{std::move(*local), served_local_fallback, std::move(attempt.fallback_mode)};
  }
  co_return finish_swarm_reply(rec, trace, turn.profile_id, pick.peer_id, shadow_pick, std::move(*attempt.served),
                               attempt.started, metrics);
}

}  // namespace cvn::desktop
