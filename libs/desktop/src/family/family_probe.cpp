#include "cvn/desktop/family/family_probe.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/identity_call.hpp"
#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/family/family_pairing_check.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/desktop/family/family_prompt_pin.hpp"
#include "cvn/desktop/membership/lease.hpp"
#include "cvn/desktop/membership/peer_lookup.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/node/node.hpp"
#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/transport/direct_dial.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/wall_clock.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry::telemetry_level;
using ids = std::vector<std::uint32_t>;

// The sampling of the probe's session: what every family verifier checks
// with, hashed into the offer.
const session::generation_params probe_sampling{std::nullopt, 1.0F, 1.0F, 40};
// One endpoint (the peer), two minutes, and room for any window the probe
// could draft.
constexpr session_budget probe_budget{1, 120, 4096};

// The answer's `reason` for each way the opening can fail, in the order of
// the session client's failure kinds.
std::string_view open_failure_reason(node::open_errc kind) noexcept {
  switch (kind) {
    case node::open_errc::rejected: return "peer_rejected";
    case node::open_errc::verifier_ineligible: return "verifier_ineligible";
    case node::open_errc::invalid_accept: return "invalid_accept";
    case node::open_errc::protocol: return "protocol";
    case node::open_errc::misconfigured: return "misconfigured";
    case node::open_errc::open_refused: return "open_refused";
  }
  return "protocol";
}

// What the probe copies from the state first, under the hosting and then
// the settings part's lock.
struct probe_inputs {
  std::string profile_id;
  std::string gateway_addr;
  std::string tracker;
  fs::path data_dir;
  std::shared_ptr<runtime::inference_runtime> engine;
  std::optional<std::string> engine_backend;
  std::shared_ptr<const node::verify_engine_source> family_source;
};

// The hub's roster for the profile, or why there is none: the client could
// not be built, or the query failed (each with its text).
struct roster_answer {
  std::vector<tracker_api::peer_entry> peers;
  std::optional<hub_error> client_failure;
  std::optional<std::string> lookup_failure;
};

struct fetch_roster {
  std::shared_ptr<const hub_service> hub;
  std::string tracker;
  fs::path data_dir;
  std::string profile_id;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity;
  roster_answer operator()() const {
    roster_answer out;
    auto client = hub->open_client(tracker, data_dir, *recorder, *identity);
    if (!client) {
      out.client_failure = std::move(client).error();
      return out;
    }
    auto roster = tracker_api::fetch_peer_roster(**client, profile_id, family_probe_roster_limit);
    if (!roster) {
      out.lookup_failure = tracker_api::display_text(roster.error());
      return out;
    }
    out.peers = std::move(*roster);
    return out;
  }
};

// The pin file as the probe reads it: its ids when it parses strictly to at
// least one, `present` when it exists but is unusable, neither when absent.
struct pin_file_ids {
  std::optional<ids> ids_read;
  bool present = false;
};

struct read_pin_ids {
  fs::path path;
  pin_file_ids operator()() const {
    pin_file_ids out;
    auto text = read_file_whole(path);
    if (!text) {
      out.present = text.error() != std::errc::no_such_file_or_directory;
      return out;
    }
    out.present = true;
    auto parsed = parse_family_pin_text(*text);
    if (parsed && !parsed->empty()) out.ids_read = std::move(*parsed);
    return out;
  }
};

// The prompt the probe drafts after: the pin file's ids; the fixed prompt
// tokenized on the node's engine when there is no file; nothing (unpinned)
// when a present file is unusable or tokenizing fails. The file is never
// written here: only hosting's start establishes a pin.
asio::awaitable<std::optional<ids>> probe_prompt(asio::thread_pool* blocking, fs::path data_dir,
                                                 std::shared_ptr<runtime::inference_runtime> engine) {
  read_pin_ids read{data_dir / family_pin_file_name};
  auto reading = run_blocking(*blocking, std::move(read));
  pin_file_ids file = co_await std::move(reading);
  if (file.ids_read) co_return std::move(file.ids_read);
  if (file.present) co_return std::nullopt;
  auto tokenizing = pinned_prompt_tokens(std::move(engine), std::string(family_prompt_text));
  auto tokens = co_await std::move(tokenizing);
  if (!tokens || tokens->empty()) co_return std::nullopt;
  co_return std::move(*tokens);
}

json chosen_peer_answer(const std::string& peer_id, std::string_view reason) {
  return json{{"opened", false}, {"peer_id", peer_id}, {"probed", true}, {"reason", reason}};
}

// What the probe copies from the state before anything else, or the
// reason it is skipped.
asio::awaitable<result<probe_inputs, std::string_view>> read_probe_inputs(std::shared_ptr<desktop_state> state) {
  probe_inputs in;
  {
    auto inner = co_await state->hosting.lock();
    if (!inner->hosting) co_return unexpected(std::string_view("hosting_off"));
    const node::node& n = inner->hosting->node;
    in.gateway_addr = gateway_address_text(n.gateway_addr);
    in.engine = n.runtime;
    if (n.engine) in.engine_backend = n.engine->backend;
    if (inner->family_context) in.family_source = inner->family_context->verify_source;
  }
  {
    auto inner = co_await state->settings.lock();
    if (!inner->profile_id) co_return unexpected(std::string_view("no_profile"));
    in.profile_id = *inner->profile_id;
    in.tracker = inner->tracker;
    in.data_dir = inner->data_dir;
  }
  co_return in;
}

asio::awaitable<void> store_probe_verdict(std::shared_ptr<desktop_state> state, std::string verdict) {
  auto inner = co_await state->chat.lock();
  inner->family_probe_verdict = std::move(verdict);
}

// The peer the probe dials, and this node's identity to dial it with.
struct chosen_peer {
  probe_candidate candidate;
  node::node_identity own;
};

// The hub's roster and this node's identity, then the first peer that can
// be dialled directly; or the reason the probe is skipped, after recording
// what failed.
asio::awaitable<result<chosen_peer, std::string_view>> choose_probe_peer(command_context ctx, probe_inputs in) {
  const auto recorder = ctx.state->telemetry;
  fetch_roster fetch{hub_service_of(ctx), in.tracker, in.data_dir,
                     in.profile_id,       recorder,   &ctx.state->identity_cell};
  auto fetching = run_blocking(*ctx.blocking, std::move(fetch));
  roster_answer roster = co_await std::move(fetching);
  if (roster.client_failure) {
    recorder->record_event(
        telemetry_level::warn, family_probe_event,
        {{"reason", "tracker_client"}, {"error", display_text(*roster.client_failure)}});
    co_return unexpected(std::string_view("tracker_unavailable"));
  }
  if (roster.lookup_failure) {
    recorder->record_event(telemetry_level::warn, family_probe_event,
                           {{"reason", "lookup"}, {"error", *roster.lookup_failure}});
    co_return unexpected(std::string_view("lookup_failed"));
  }

  identity_call load{&ctx.state->identity_cell, in.data_dir, recorder};
  auto loading = run_blocking(*ctx.blocking, std::move(load));
  auto own = co_await std::move(loading);
  if (!own) co_return unexpected(std::string_view("identity_unavailable"));

  auto candidate = pick_direct_quic_peer(roster.peers, own->peer_id());
  if (!candidate) {
    recorder->record_event(telemetry_level::info, family_probe_event, {{"reason", "no_eligible_peer"}});
    co_return unexpected(std::string_view("no_eligible_peer"));
  }
  co_return chosen_peer{std::move(*candidate), std::move(*own)};
}

// Dials the chosen peer and opens one cooperative session with the lease
// and the probe's terms; or the probe's answer naming the failed step.
asio::awaitable<result<node::cooperative_session, json>> open_probe_session(
    std::shared_ptr<telemetry::telemetry> recorder, probe_inputs in, chosen_peer chosen, std::string lease,
    identity::verifying_key peer_key) {
  const std::string& peer = chosen.candidate.peer_id;
  node::open_params params{.sampling = probe_sampling,
                           .profile_id = in.profile_id,
                           .lease = std::move(lease),
                           .pin_prompt = std::nullopt,
                           .round_timeout = family_probe_round_timeout,
                           .io_timeout = family_probe_open_timeout,
                           .budget = probe_budget,
                           .verifier_key = peer_key,
                           .deadline_ms = family_probe_deadline_ms,
                           .backend = in.engine_backend == "vulkan" ? engine_backend::vulkan : engine_backend::cpu,
                           .preset = execution_preset::verified};

  auto dialling = transport::dial_direct(chosen.own.keys().seed(), chosen.candidate.address, peer_key.bytes(),
                                         family_probe_dial_timeout);
  auto stream = co_await std::move(dialling);
  if (!stream) {
    const std::string error = transport::display_text(stream.error());
    recorder->record_event(telemetry_level::warn, family_probe_event,
                           {{"reason", "dial"}, {"peer", peer}, {"error", error}});
    co_return unexpected(chosen_peer_answer(peer, "dial_failed"));
  }

  // The desktop's recorder, so the session client's own events reach the
  // event log beside the probe's.
  auto opening = node::open_cooperative_session(std::move(params), std::move(*stream), recorder, chosen.own);
  auto opened = co_await std::move(opening);
  if (!opened) {
    const std::string_view reason = open_failure_reason(opened.error().kind);
    const std::string error = session_open_error_text(opened.error());
    recorder->record_event(telemetry_level::warn, family_probe_event,
                           {{"peer", peer}, {"reason", reason}, {"error", error}});
    json answer = chosen_peer_answer(peer, reason);
    answer["detail"] = error;
    co_return unexpected(std::move(answer));
  }
  co_return std::move(*opened);
}

// One window drafted after the probe's prompt (none when it is unpinned or
// the draft fails), then the pairing check on the open session.
asio::awaitable<json> check_probe_pairing(asio::thread_pool* blocking, probe_inputs in,
                                          node::cooperative_session& session,
                                          std::shared_ptr<telemetry::telemetry> recorder) {
  auto resolving = probe_prompt(blocking, in.data_dir, in.engine);
  std::optional<ids> prompt = co_await std::move(resolving);
  const bool unpinned = !prompt;
  std::optional<ids> draft;
  if (prompt) {
    const std::uint32_t n = std::min(session.accept.engine.batch_window_max, family_probe_window_cap);
    auto proposing = node::node_propose_tokens(in.engine, in.profile_id, std::move(*prompt), n);
    auto proposed = co_await std::move(proposing);
    if (proposed) draft = std::move(*proposed);
  }
  const std::string session_id = session.session_id;
  auto checking = check_family_pin(session_id, unpinned, std::move(draft), in.family_source, session, recorder);
  json pairing = co_await std::move(checking);
  co_return pairing;
}

}  // namespace

std::optional<probe_candidate> pick_direct_quic_peer(const std::vector<tracker_api::peer_entry>& roster,
                                                     std::string_view own_peer_id) {
  for (const auto& peer : roster) {
    if (peer.peer_id == own_peer_id || peer.free_slots == 0) continue;
    auto it = std::find_if(peer.addresses.begin(), peer.addresses.end(),
                           [](const std::string& a) { return is_direct_address(a); });
    if (it != peer.addresses.end()) return probe_candidate{peer.peer_id, *it};
  }
  return std::nullopt;
}

json family_probe_skipped(std::string_view reason) {
  return json{{"opened", false}, {"probed", false}, {"reason", reason}};
}

asio::awaitable<json> family_probe(command_context ctx) {
  auto reading = read_probe_inputs(ctx.state);
  result<probe_inputs, std::string_view> in = co_await std::move(reading);
  if (!in) co_return family_probe_skipped(in.error());

  const std::uint64_t now_ms = unix_time_ms();
  auto earning = earn_lease(ctx.state, ctx.blocking,
                            lease_request{in->tracker, in->data_dir, in->gateway_addr,
                                          in->profile_id, now_ms, hub_service_of(ctx)});
  std::optional<std::string> lease = co_await std::move(earning);
  if (!lease) {
    ctx.state->telemetry->record_event(telemetry_level::warn, family_probe_event, {{"reason", "no_presentable_lease"}});
    co_return family_probe_skipped("no_presentable_lease");
  }

  auto choosing = choose_probe_peer(ctx, *in);
  result<chosen_peer, std::string_view> chosen = co_await std::move(choosing);
  if (!chosen) co_return family_probe_skipped(chosen.error());
  const std::string peer = chosen->candidate.peer_id;
  auto peer_key = identity::peer_verifying_key(peer);
  if (!peer_key) co_return chosen_peer_answer(peer, "peer_id_not_ed25519");

  auto opening = open_probe_session(ctx.state->telemetry, *in, std::move(*chosen), std::move(*lease), *peer_key);
  result<node::cooperative_session, json> opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened.error());
  node::cooperative_session& session = *opened;
  const std::string session_id = session.session_id;
  const engine_disclosure disclosure = session.accept.engine;

  auto checking = check_probe_pairing(ctx.blocking, *in, session, ctx.state->telemetry);
  json pairing = co_await std::move(checking);
  ctx.state->telemetry->record_event(telemetry_level::info, family_probe_event,
                                     {{"peer", peer}, {"session", session_id}, {"opened", "true"}});

  json answer = {{"backend", disclosure.backend == engine_backend::vulkan ? "vulkan" : "cpu"},
                 {"batch_verify", disclosure.batch_verify},
                 {"batch_window_max", disclosure.batch_window_max},
                 {"opened", true},
                 {"peer_id", peer},
                 {"probed", true},
                 {"session_id", session_id}};
  answer.update(pairing);
  auto storing = store_probe_verdict(ctx.state, pairing["pairing"].get<std::string>());
  co_await std::move(storing);
  co_return answer;
}

asio::awaitable<body_result> family_probe_command(command_context ctx) {
  auto probing = family_probe(std::move(ctx));
  json answer = co_await std::move(probing);
  co_return answer;
}

}  // namespace cvn::desktop
