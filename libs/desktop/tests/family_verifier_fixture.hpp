/*
 * Creates in-process verifier peers for the family-verified chat tests, together with the
 * deterministic keys, profile and hub-signed leases they check against. The same fill byte always
 * gives the same ed25519 key, so tests name peers by byte, and one hub key both signs requester
 * leases and seeds every peer's lease roster. A `verifier_peer` listens with QUIC on an ephemeral
 * loopback port, feeds accepted connections through the serving accept loops into the composed
 * serving loop, and keeps a memory telemetry log. Destroying the peer sends the stop signal and
 * stops its listener.
 */
#pragma once
// A verifier peer for the family-verified chat tests: the composed serving
// loop behind a QUIC listener on 127.0.0.1, serving one profile with the
// verify engine source it is given, admitting requesters whose lease the
// test hub signed. The requester's lease comes from lease_token_for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cvn/eligibility/lease.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/node/verifydrafts_serve.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/listener_task.hpp"
#include "cvn/types/base64.hpp"

namespace cvn::desktop::test {

// A model profile id of the form the lease check wants.
inline const std::string family_profile = "cvn1:" + std::string(64, 'a');

// Every byte of the seed is `fill`, so a given fill always gives the same key pair.
inline identity::key_pair family_key(std::uint8_t fill) {
  identity::ed25519_seed seed{};
  seed.fill(fill);
  return identity::key_pair::from_seed(seed);
}

inline std::string family_peer_id(std::uint8_t fill) {
  return identity::peer_id_for_key(family_key(fill).public_key());
}

// The hub whose signature the verifiers' lease rosters check.
inline const identity::key_pair& family_test_hub() {
  // Built once from fill 0x5a. Leases are signed with it and each peer's roster verifies with its
  // public half.
  static const identity::key_pair hub = family_key(0x5a);
  return hub;
}

// A lease token for `peer` on `profile`, valid from an hour ago to an hour
// ahead of the real clock (the verifier reads its own wall clock).
inline std::string lease_token_for(std::string peer, std::string profile = family_profile) {
  eligibility::eligibility_lease l;
  l.peer_id = std::move(peer);
  l.installation_id = "inst-requester";
  l.model_profile_id = std::move(profile);
  const auto now = identity::unix_seconds(identity::now_utc());
  // Both times come from the real clock because the verifier checks the lease against its own wall
  // clock.
  l.issued_at = identity::format_rfc3339(identity::from_unix(now - 3600, 0, 0)).value();
  l.expires_at = identity::format_rfc3339(identity::from_unix(now + 3600, 0, 0)).value();
  l.lease_expires_at = l.expires_at;
  l.can_consume = true;
  l.slots = 1;
  l.challenge_id = "ch";
  l.nonce = "n";
  const auto payload = eligibility::lease_canonical_json(l);
  // The token is the url-safe base64 of the canonical lease JSON and of the hub's signature over
  // it, joined by a dot.
  const auto sig = family_test_hub().sign(payload);
  return base64_encode(payload, base64_alphabet::url_safe, false) + "." +
         base64_encode(std::span<const std::uint8_t>(*sig), base64_alphabet::url_safe, false);
}

class verifier_peer {
 public:
  verifier_peer(asio::io_context& io, std::uint8_t key_fill,
                std::shared_ptr<const node::verify_engine_source> source,
                std::string profile = family_profile)
      : keys_(family_key(key_fill)), backend_(keys_.seed()) {
    auto identity = std::make_shared<const node::node_identity>(keys_);
    auto bundle = std::make_shared<node::family_verifier_bundle>();
    bundle->config = node::family_verifier_config(profile, identity);
    bundle->engine_source = std::move(source);
    bundle->roster = std::make_shared<node::family_lease_roster>(family_test_hub().verifying());
    // Serves the same profile as the bundle, and checks leases with the same hub key as the
    // roster.
    node::serving_context ctx{profile, identity,  nullptr, family_test_hub().verifying(),
                              nullptr, recorder_, {},      {}};

    auto quic = transport::new_quic_transport(backend_, io.get_executor());
    if (!quic) throw std::runtime_error("quic transport");
    // Port 0 lets the system choose a free port; the multiaddress is then built from the port
    // actually bound.
    if (!quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("listen");
    }
    address_ = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
    auto [listener_tx, listener_rx] = transport::make_listener_queue(io.get_executor());
    listener_.emplace(transport::spawn_listener_task(
        io.get_executor(), transport::listener_source(std::move(*quic)), std::move(listener_tx)));
    auto queue = node::spawn_serving_accept_loops(io.get_executor(), std::move(listener_rx),
                                                  std::make_shared<node::relay_slot>(), recorder_);
    asio::co_spawn(io,
                   node::composed_serving_loop(bundle, ctx, std::move(queue), stop_.subscribe()),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  ~verifier_peer() {
    // Signals the serving loop to stop before stopping the listener that feeds it.
    stop_.send(true);
    if (listener_) listener_->stop();
  }
  verifier_peer(const verifier_peer&) = delete;
  verifier_peer& operator=(const verifier_peer&) = delete;

  const std::string& address() const { return address_; }
  std::string peer_id() const { return identity::peer_id_for_key(keys_.public_key()); }
  telemetry::memory_log& log() { return *memory_.second; }

 private:
  identity::key_pair keys_;
  transport::libp2p_backend backend_;
  // Must stay declared before `recorder_`, which is initialised from its first member.
  std::pair<std::shared_ptr<telemetry::telemetry>, std::shared_ptr<telemetry::memory_log>> memory_ =
      telemetry::new_memory_telemetry();
  std::shared_ptr<telemetry::telemetry> recorder_ = memory_.first;
  runtime::shutdown_sender stop_;
  std::optional<transport::listener_task_handle> listener_;
  std::string address_;
};

}  // namespace cvn::desktop::test
