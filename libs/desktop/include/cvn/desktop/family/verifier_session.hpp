#pragma once
// Opening one cooperative verification session with a verifier peer, as the
// requester of a family-verified chat turn: the terms this node offers, a
// direct dial to the peer, and the session client's opening, with every
// failure reduced to a short reason and a detail text for "family.engage".
//
// Runs inside the caller's task and spawns nothing; the dial and the
// opening are awaited one after the other. A failed attempt leaves nothing
// behind: the stream and the session client's private recorder go with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/node/node_identity.hpp"
#include "cvn/node/verifier_refusals.hpp"
#include "cvn/node/verifydrafts_client.hpp"
#include "cvn/transport/unreachable_addresses.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

// The sampling every family session offers and the self-check verifies
// with: no seed, temperature 1, top-p 1, top-k 40, which verifiers read as
// greedy.
inline const session::generation_params family_session_sampling{std::nullopt, 1.0F, 1.0F, 40};

// Each wait for a round's result, and each frame of the opening.
inline constexpr std::chrono::seconds family_round_timeout{10};
inline constexpr std::chrono::seconds family_open_io_timeout{30};
inline constexpr std::chrono::seconds family_dial_timeout{10};
// Carried as `deadline_ms` by the pin carrier and every window.
inline constexpr std::uint32_t family_round_deadline_ms = 20000;
inline constexpr session_budget family_session_budget{1, 120, 4096};

// Reasons of a failed opening; a verifier's refusal gives its own code name.
inline constexpr std::string_view reason_peer_id_not_ed25519 = "peer_id_not_ed25519";
inline constexpr std::string_view reason_dial_failed = "dial_failed";
// The detail of an address that is not a direct QUIC address (a relay
// circuit, say): a direct dial could never reach it, so none is tried.
inline constexpr std::string_view not_direct_address_text =
    "not a direct QUIC address (relay circuits are not dialled for verification)";

struct verifier_target {
  std::string profile_id;  // the hosted model's
  std::string address;     // a direct QUIC multiaddr of the peer
  std::string peer_id;     // the peer id text the dialled peer must prove
  node::node_identity identity;
  std::vector<std::uint32_t> prompt_tokens;   // pinned by the session
  std::optional<std::string> lease;           // this node's lease token
  std::optional<std::string> engine_backend;  // of this node's running engine
  // Direct addresses that just failed: one for this peer is not dialled
  // again yet. None: every address is dialled.
  std::shared_ptr<transport::unreachable_addresses> unreachable = nullptr;
  // Verifiers that just refused for a reason that stands: one for this
  // peer and profile is not asked again yet. None: every peer is asked.
  std::shared_ptr<node::verifier_refusals> refusals = nullptr;
};

struct verifier_open_failure {
  std::string reason;
  std::string detail;

  friend bool operator==(const verifier_open_failure&, const verifier_open_failure&) = default;
};

// Dials the peer (a direct address only, and none that just failed for it;
// 10 s; no peer that just refused for a reason that stands, whose reason is
// given again with refusal_passed_over_text) and opens the session with
// this node's terms: the family sampling, the prompt pinned, budget 1
// endpoint / 120 s / 4096 tokens, preset "verified", and the verifier
// backend "vulkan" only when the engine backend text is exactly "vulkan",
// else "cpu". The session client's events go to a private recorder.
asio::awaitable<result<node::cooperative_session, verifier_open_failure>> open_verifier_session(
    verifier_target target);

}  // namespace cvn::desktop
