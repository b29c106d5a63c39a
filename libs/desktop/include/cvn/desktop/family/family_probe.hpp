#pragma once
// The family probe: the page's two-desktop pairing diagnostic. While this
// machine hosts a model it earns an eligibility lease for the selected
// profile, picks the first other peer of the hub's roster that hosts the
// same profile and can be dialled directly, opens one real cooperative
// verification session with it (presenting the lease, sending no prompt
// carrier) and runs the one-round pairing check (family_pairing_check.hpp)
// on it. The answer names the peer's engine disclosure and the pairing
// outcome, or the exact step at which the probe stopped; it carries counts
// and labels only, never a lease, a key or token ids.
//
// The probe never fails toward the page: every outcome is an answer object
// (members in byte order of their names). It runs on the shared executor;
// the hosting and settings parts' locks are taken to copy the inputs and
// the chat part's to set `family_probe_verdict`, each briefly and never
// across a wait. It reads the pin file and never writes it. Each probe has
// its own lease request, connection and session and keeps none of them; two
// probes may run at once, and the verdict of the one that finishes last
// stays.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/tracker_api/hub_records.hpp"

namespace cvn::desktop {

inline constexpr std::string_view family_probe_event = "family.probe";

// Roster rows asked of the hub.
inline constexpr std::uint8_t family_probe_roster_limit = 10;
inline constexpr std::chrono::seconds family_probe_dial_timeout{10};
// The largest window the probe drafts, whatever the peer discloses: one
// short window is enough to tell a shared pin from a different one.
inline constexpr std::uint32_t family_probe_window_cap = 8;

// The session the probe opens: each round's answer, each frame of the
// opening, and the round deadline every draft window carries.
inline constexpr std::chrono::seconds family_probe_round_timeout{10};
inline constexpr std::chrono::seconds family_probe_open_timeout{30};
inline constexpr std::uint32_t family_probe_deadline_ms = 2500;

// The peer the probe dials and the address it dials it at.
struct probe_candidate {
  std::string peer_id;
  std::string address;

  friend bool operator==(const probe_candidate&, const probe_candidate&) = default;
};

// The first roster row, in the hub's order, that is not this node, has a
// free slot and lists a direct QUIC address (ending in "quic-v1", no
// "0.0.0.0"), with the first such address of that row. Relay circuits never
// qualify: the probe proves a direct pairing.
std::optional<probe_candidate> pick_direct_quic_peer(const std::vector<tracker_api::peer_entry>& roster,
                                                     std::string_view own_peer_id);

// {opened: false, probed: false, reason}: a probe that stopped before a
// peer was chosen.
nlohmann::json family_probe_skipped(std::string_view reason);

// The probe's answer. Records "family.probe" (and the pairing check's
// "family.probe.pairing") on the desktop's recorder.
asio::awaitable<nlohmann::json> family_probe(command_context ctx);

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<> family_probe{"family_probe", {}};
}  // namespace commands

// The `family_probe` command body: the answer, never a failure.
asio::awaitable<body_result> family_probe_command(command_context ctx);

}  // namespace cvn::desktop
