#include "cvn/desktop/family/verifier_session.hpp"

#include <utility>

#include "cvn/desktop/chat/chat_support.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/transport/address_rules.hpp"
#include "cvn/transport/direct_dial.hpp"

namespace cvn::desktop {
namespace {

// The reason of a failed opening: a verifier's refusal is named by its own
// code; every other kind by the kind's name.
std::string verifier_open_failure_reason(const node::cooperative_open_error& e) {
  if (e.kind == node::open_errc::rejected) return e.text;
  return std::string(node::display_text(e.kind));
}

node::open_params family_open_params(const verifier_target& target,
                                     identity::verifying_key verifier_key) {
  node::open_params p{.sampling = family_session_sampling,
                      .profile_id = target.profile_id,
                      .lease = target.lease,
                      .pin_prompt = target.prompt_tokens,
                      .round_timeout = family_round_timeout,
                      .io_timeout = family_open_io_timeout,
                      .budget = family_session_budget,
                      .verifier_key = verifier_key,
                      .deadline_ms = family_round_deadline_ms};
  p.backend = target.engine_backend == std::optional<std::string>("vulkan") ? engine_backend::vulkan
                                                                            : engine_backend::cpu;
  p.preset = execution_preset::verified;
  return p;
}

}  // namespace

asio::awaitable<result<node::cooperative_session, verifier_open_failure>> open_verifier_session(
    verifier_target target) {
  auto key = identity::peer_verifying_key(target.peer_id);
  if (!key) {
    co_return unexpected(
        verifier_open_failure{std::string(reason_peer_id_not_ed25519), target.peer_id});
  }
  // A relay circuit, or any other address that is not a direct QUIC one,
  // cannot be reached by a direct dial; a roster may still hand one over,
  // so it is refused here before anything is sent.
  if (!transport::is_direct_quic_address(target.address) ||
      transport::is_relay_circuit_addr(target.address)) {
    co_return unexpected(verifier_open_failure{std::string(reason_dial_failed),
                                               std::string(not_direct_address_text)});
  }
  // A peer behind a NAT stays behind it: its direct address, which just
  // failed, would only make this turn wait out the handshake limit again.
  if (target.unreachable &&
      target.unreachable->recently_failed(target.peer_id, target.address, std::chrono::steady_clock::now())) {
    co_return unexpected(verifier_open_failure{std::string(reason_dial_failed),
                                               std::string(transport::passed_over_text)});
  }
  // A verifier that refused a moment ago for a reason that stands would
  // only refuse again, after the dial and the opening.
  if (target.refusals) {
    const auto now = std::chrono::steady_clock::now();
    if (auto reason = target.refusals->recent_refusal(target.peer_id, target.profile_id, now))
      co_return unexpected(
          verifier_open_failure{std::move(*reason), std::string(node::refusal_passed_over_text)});
  }
  node::open_params params = family_open_params(target, *key);

  auto dialling = transport::dial_direct(target.identity.keys().seed(), target.address,
                                         key->bytes(), family_dial_timeout);
  auto stream = co_await std::move(dialling);
  if (!stream) {
    if (target.unreachable)
      target.unreachable->note_failure(target.peer_id, target.address, std::chrono::steady_clock::now());
    co_return unexpected(verifier_open_failure{std::string(reason_dial_failed),
                                               transport::display_text(stream.error())});
  }
  if (target.unreachable) target.unreachable->note_success(target.peer_id, target.address);

  // The session client's own events stay in a recorder nothing reads.
  std::shared_ptr<telemetry::telemetry> private_recorder = telemetry::new_memory_telemetry().first;
  auto opening =
      node::open_cooperative_session(std::move(params), std::move(*stream),
                                     std::move(private_recorder), std::move(target.identity));
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (target.refusals && opened.error().kind == node::open_errc::rejected)
      target.refusals->note_refusal(target.peer_id, target.profile_id, opened.error().text,
                                    std::chrono::steady_clock::now());
    co_return unexpected(verifier_open_failure{verifier_open_failure_reason(opened.error()),
                                               session_open_error_text(opened.error())});
  }
  if (target.refusals) target.refusals->note_accepted(target.peer_id, target.profile_id);
  co_return std::move(*opened);
}

}  // namespace cvn::desktop
