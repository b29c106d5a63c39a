/*
 * Serves incoming streams for a node that handles both plain inference sessions and cooperative
 * verification sessions. composed_serving_loop takes streams from a queue and spawns
 * serve_composed_session for each, stopping on the shutdown signal. Each session waits for its
 * first frame, then takes an admission permit, then dispatches: a peer message goes to the
 * inference server, a JSON document to serve_cooperative. serve_cooperative reads the carriers,
 * checks the family lease through family_lease_roster, validates an optional pin carrier, opens a
 * verify engine and hands the stream to the verifier session. All spawned sessions draw permits
 * from the same ctx.admission.
 */
#include "cvn/node/verifydrafts_composed.hpp"

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include "cvn/identity/peer_id.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_intake.hpp"

namespace cvn::node {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;
using telemetry::telemetry_level;

// Every session task ends here; an escaped exception is recorded.
auto record_composed_fault(std::shared_ptr<telemetry::telemetry> telemetry) {
  // Completion handler for co_spawn. It records only when an exception escaped and telemetry is
  // set, and normal completion passes a null pointer.
  return [telemetry = std::move(telemetry)](std::exception_ptr e) {
    if (e && telemetry) telemetry->record_event(telemetry_level::error, "serving.task_failed", {{"task", "composed"}});
  };
}

// The first frame of a stream: a serving message (a ping is answered and
// reading goes on) or a JSON document, whichever comes first within `wait`.
asio::awaitable<transport::transport_result<transport::inbound_frame>> read_first_frame(
    transport::peer_session& session, steady::duration wait) {
  // Answering pings does not extend the wait: one deadline covers the whole read.
  const auto until = steady::now() + wait;
  for (;;) {
    const auto left = until - steady::now();
    if (left <= steady::duration::zero()) {
      transport::transport_error timed_out;
      timed_out.code = transport::errc::timeout;
      co_return unexpected(std::move(timed_out));
    }
    auto frame = co_await session.decode_peer_message_frame(left);
    if (!frame) co_return unexpected(std::move(frame.error()));
    const auto* message = std::get_if<peer_message>(&*frame);
    const auto* ping = message ? std::get_if<control>(message) : nullptr;
    // Anything but a ping, including other control messages, is returned as the first frame.
    if (!ping || ping->kind != transport::control_ping_kind) co_return std::move(*frame);
    auto pong = transport::control_pong(ping->nonce);
    // The pong gets whatever time is left, clamped at zero.
    auto sent =
        co_await session.send_peer_message(std::move(pong), std::max<steady::duration>(until - steady::now(), {}));
    if (!sent) co_return unexpected(std::move(sent.error()));
  }
}

// Timeout and wire failures are logged as a plain session end; lease and carrier faults are logged
// as refusals.
std::string_view carrier_event(carrier_failure f) {
  switch (f) {
    case carrier_failure::invalid_lease: return "verifydrafts.family_refused";
    case carrier_failure::schema:
    case carrier_failure::too_large:
    case carrier_failure::out_of_order: return "verifydrafts.pin_carrier_refused";
    case carrier_failure::timeout:
    case carrier_failure::wire: return "serving.session_ended";
  }
  return "serving.session_ended";
}

std::string_view carrier_reason(carrier_failure f) {
  switch (f) {
    case carrier_failure::invalid_lease: return "invalid_lease";
    case carrier_failure::schema:
    case carrier_failure::out_of_order: return "bad_frame";
    case carrier_failure::too_large: return "payload_too_large";
    case carrier_failure::timeout: return "offer_timeout";
    case carrier_failure::wire: return "wire_failure";
  }
  return "bad_frame";
}

// A cooperative session from its first document to its end; the caller
// holds the session's permit.
asio::awaitable<void> serve_cooperative(std::shared_ptr<const family_verifier_bundle> bundle,
                                        transport::peer_session stream, json first, serving_context ctx) {
  auto ex = co_await asio::this_coro::executor;
  verify_wire wire(ex, std::move(stream));
  const std::string peer = wire.peer_id();
  auto& events = *ctx.telemetry;
  const auto& config = bundle->config;
  const auto wall_now = [&config] { return config.clock.wall_ms ? config.clock.wall_ms() : unix_now_ms(); };
  const auto refuse_pin = [&](std::string_view reason) {
    events.record_event(telemetry_level::warn, "verifydrafts.pin_carrier_refused",
                        {{"peer", peer}, {"reason", reason}});
  };

  auto carriers = co_await read_session_carriers(config.io_limit, std::move(first), wire);
  if (!carriers) {
    const carrier_failure f = carriers.error();
    // Timeouts and wire failures are logged at info without the peer. Every other failure is
    // logged as a warning naming the peer.
    if (f == carrier_failure::timeout || f == carrier_failure::wire) {
      events.record_event(telemetry_level::info, carrier_event(f), {{"code", carrier_reason(f)}});
    } else {
      events.record_event(telemetry_level::warn, carrier_event(f), {{"peer", peer}, {"reason", carrier_reason(f)}});
    }
    co_return;
  }

  // ctx.now, when set, replaces the UTC clock for the lease check.
  const auto now = ctx.now ? ctx.now() : identity::now_utc();
  // On success the lease's expiry becomes the session's expires_at_ms.
  auto expiry = bundle->roster->check_lease(peer, carriers->lease, ctx.profile_id, now);
  if (!expiry) {
    events.record_event(telemetry_level::warn, "verifydrafts.family_refused",
                        {{"peer", peer}, {"reason", display_text(expiry.error())}});
    co_return;
  }
  verifier_session_config session_config = config;
  session_config.expires_at_ms = *expiry;

  std::optional<session::pinned_prompt> pinned;
  if (carriers->pin) {
    const auto& carrier = *carriers->pin;
    // A configured requester key takes precedence; otherwise the key is derived from the peer id,
    // and a peer id that yields none refuses the carrier as bad_frame.
    std::optional<identity::verifying_key> key = config.requester_key;
    if (!key) {
      auto derived = identity::peer_verifying_key(peer);
      if (!derived) {
        refuse_pin("bad_frame");
        co_return;
      }
      key = *derived;
    }
    auto own_hash = session::compute_generation_params_hash(config.sampling);
    if (!own_hash) {
      refuse_pin("misconfigured");
      co_return;
    }
    const std::uint64_t now_ms = wall_now();
    const session::pin_carrier_check check{
        peer, *key, ctx.profile_id, *own_hash, config.carriage_refused, config.prompt_token_limit, now_ms, now_ms};
    auto admitted = session::validate_pin_carrier(carrier, check);
    if (!admitted) {
      const auto& refusal = admitted.error();
      // Only refusals expressed as a session_reject_reason are answered on the wire, echoing the
      // carrier's session id and version. An expired carrier, or any other refusal, ends the
      // session without a message.
      if (const auto* reason = std::get_if<session_reject_reason>(&refusal)) {
        std::string echoed_id = carrier.session_id;
        std::string echoed_version = carrier.protocol_version;
        const session_reject_reason r = *reason;
        co_await send_session_reject(config.io_limit, wire, std::move(echoed_id), std::move(echoed_version), r);
        refuse_pin(wire_name(r));
      } else if (std::holds_alternative<session::pin_carrier_expired>(refusal)) {
        refuse_pin("deadline_exceeded");
      } else {
        refuse_pin("bad_frame");
      }
      co_return;
    }
    events.record_event(telemetry_level::info, "verifydrafts.pin_carrier_admitted",
                        {{"peer", peer},
                         {"tokens", std::to_string(admitted->prompt_tokens.size())},
                         {"seq", std::to_string(admitted->seq)}});
    // The deadline is checked again after validation, so a carrier admitted just before its
    // deadline still ends here.
    if (wall_now() >= admitted->deadline_at_ms) {
      refuse_pin("deadline_exceeded");
      co_return;
    }
    pinned = std::move(*admitted);
  }

  std::optional<std::vector<std::uint32_t>> prompt;
  if (pinned) prompt = pinned->prompt_tokens;
  // With a pinned carrier the engine opens on its prompt tokens; without one the prompt stays
  // empty.
  auto opening = open_verify_engine(bundle->engine_source, std::move(prompt));
  auto bridge = co_await std::move(opening);
  if (!bridge) {
    events.record_event(telemetry_level::warn, "verifydrafts.family_refused",
                        {{"peer", peer}, {"reason", "engine_unavailable"}});
    co_return;
  }
  // The engine's own disclosure replaces whatever engine settings the config held.
  session_config.engine = (*bridge)->disclosure();

  // The frame after the carriers is the verifier session's offer.
  wire.put_back(std::move(carriers->next_frame));
  auto serving = serve_cooperative_session(std::move(session_config), std::move(wire), std::move(pinned),
                                           std::move(*bridge), ctx.telemetry);
  (void)co_await std::move(serving);
}

}  // namespace

family_lease_roster::family_lease_roster(identity::verifying_key hub_key,
                                         std::map<std::string, std::string, std::less<>> leases)
    : hub_key_(hub_key), leases_(std::move(leases)) {}

// A lease held for the peer in the roster takes precedence over the presented one. A presented
// token is used only if it is non-empty and does not start with unverified_token_prefix; otherwise
// the result is no_lease. The lock covers only the lookup, not the verification.
result<std::uint64_t, lease_refusal> family_lease_roster::check_lease(std::string_view peer,
                                                                      const std::optional<std::string>& presented,
                                                                      std::string_view profile_id,
                                                                      const identity::date_time& now) const {
  std::optional<std::string> held;
  {
    std::lock_guard lock(mutex_);
    if (auto it = leases_.find(peer); it != leases_.end()) held = it->second;
  }
  std::string token;
  if (held) {
    token = std::move(*held);
  } else if (presented && !presented->empty() && !presented->starts_with(unverified_token_prefix)) {
    token = *presented;
  } else {
    return unexpected(lease_refusal::no_lease);
  }
  auto expiry = verify_family_lease(hub_key_, token, peer, profile_id, now);
  if (!expiry) return unexpected(expiry.error());
  return static_cast<std::uint64_t>(*expiry);
}

std::size_t family_lease_roster::size() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

asio::awaitable<void> serve_composed_session(std::shared_ptr<const family_verifier_bundle> bundle,
                                             transport::peer_session session, serving_context ctx) {
  const std::string peer = session.remote_peer_text();
  auto telemetry = ctx.telemetry;

  // The slot is taken on the first frame, not before: an identity costs
  // nothing, so streams that open and then say nothing would otherwise fill
  // every slot for as long as they are let wait, and the per-peer limit
  // would not stop them.
  auto first = co_await read_first_frame(session, ctx.timeouts.first_frame);
  // No permit has been taken yet, so a silent stream costs no slot here.
  if (!first) {
    telemetry->record_event(telemetry_level::info, "serving.session_ended", {{"code", "first_frame_timeout"}});
    co_await session.close();
    co_return;
  }

  // The permit holds its slot for as long as it lives in this frame.
  auto permit = ctx.admission->try_admit(peer);
  if (!permit) {
    std::string reason(display_text(permit.error()));
    telemetry->record_event(telemetry_level::warn, "serving.refused", {{"peer", peer}, {"reason", reason}});
    std::string code = "overloaded";
    // The refused peer receives an "overloaded" stream error carrying the refusal text before the
    // close.
    co_await send_stream_error(session, std::move(code), std::move(reason), ctx.timeouts.write);
    co_await session.close();
    co_return;
  }

  if (auto* message = std::get_if<peer_message>(&*first)) {
    auto plain = serve_inference_session(session, std::move(*message), std::move(ctx));
    const std::string reason = co_await std::move(plain);
    telemetry->record_event(telemetry_level::warn, "serving.session_ended", {{"code", reason}});
    // The slot goes back before the close's drain, which may take a second.
    permit = unexpected(admission_refusal::session_limit);
    co_await session.close();
    co_return;
  }

  // On this path the permit stays held until serve_cooperative returns.
  auto cooperative =
      serve_cooperative(std::move(bundle), std::move(session), std::get<json>(std::move(*first)), std::move(ctx));
  co_await std::move(cooperative);
}

asio::awaitable<void> composed_serving_loop(std::shared_ptr<const family_verifier_bundle> bundle, serving_context ctx,
                                            session_receiver queue, runtime::shutdown_receiver stop) {
  // Without an admission object from the caller, the default session limits apply.
  if (!ctx.admission) ctx.admission = admission_new(serving_session_limit, serving_per_peer_session_limit);
  auto ex = co_await asio::this_coro::executor;
  // A stop closes the queue's receiving end, which ends the receive the loop
  // waits in; the watch may fire on any thread, and a call already under way
  // when the loop ends finds the queue gone.
  auto queue_held = std::make_shared<session_receiver>(std::move(queue));
  auto registration = stop.on_change([weak = std::weak_ptr<session_receiver>(queue_held), stop] {
    if (!stop.closed() && !stop.value()) return;  // a false sent: serving goes on
    if (auto q = weak.lock()) q->close();
  });
  bool queue_open = true;
  for (;;) {
    // A dropped sender is checked before the value, so it is logged as a warning, apart from a
    // normal shutdown signal.
    if (stop.closed()) {
      ctx.telemetry->record_event(telemetry_level::warn, "serving.stopped", {{"reason", "shutdown_sender_dropped"}});
      co_return;
    }
    if (stop.value()) {
      ctx.telemetry->record_event(telemetry_level::info, "serving.stopped", {{"reason", "shutdown_signal"}});
      co_return;
    }
    if (!queue_open) {
      // Every accept loop has ended, so nothing can arrive any more: the
      // loop waits for the signal alone.
      co_await stop.changed();
      continue;
    }
    // Waits without a deadline; only a close ends the receive.
    auto session = co_await queue_held->receive(std::chrono::steady_clock::time_point::max());
    if (!session) {
      // Closed by a stop (the checks above tell), or by its senders.
      if (!stop.closed() && !stop.value()) queue_open = false;
      continue;
    }
    // The loop does not wait for the session; an escaped exception goes to record_composed_fault.
    asio::co_spawn(ex, serve_composed_session(bundle, std::move(*session), ctx), record_composed_fault(ctx.telemetry));
  }
}

}  // namespace cvn::node
