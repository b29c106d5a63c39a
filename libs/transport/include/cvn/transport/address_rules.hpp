#pragma once
// Plain tests on peer address texts and the roster selections built on them.
// They look at the text itself, parse no multiaddr and never fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvn::transport {

inline constexpr std::string_view circuit_marker = "/p2p-circuit";
inline constexpr std::string_view quic_v1_suffix = "quic-v1";

// The text contains "/p2p-circuit" anywhere.
bool is_relay_circuit_addr(std::string_view text);
// The text names the unspecified address as a whole component: /ip4/0.0.0.0
// or an /ip6/ value equal to ::. Such an address is never picked.
bool names_unspecified_address(std::string_view text);
// Ends with "quic-v1" and names no unspecified address.
bool is_direct_quic_address(std::string_view text);
// Names no unspecified address, and ends with "quic-v1" or holds
// "/p2p-circuit".
bool is_dialable_address(std::string_view text);

std::optional<std::string> first_quic_address(std::span<const std::string> addresses);
// The fallback when there is one, else the first dialable address.
std::optional<std::string> first_dialable_address(std::optional<std::string> fallback,
                                                  std::span<const std::string> addresses);
std::vector<std::string> dialable_addresses(std::span<const std::string> addresses);

// Roster selections. Entry is the hub roster's record; they read its
// `peer_id` (text), `addresses` (texts in the hub's order) and `free_slots`.

// The first entry, in roster order, that is not our own, has a free slot and
// has a direct QUIC address.
template <class Entry>
std::optional<Entry> pick_direct_quic_peer(std::vector<Entry> roster, std::string_view own_peer_id) {
  for (auto& e : roster) {
    if (e.peer_id == own_peer_id || e.free_slots == 0) continue;
    if (!first_quic_address(e.addresses)) continue;
    return std::move(e);
  }
  return std::nullopt;
}

// Up to `limit` (address, peer id) pairs in roster order: each eligible
// entry's first direct QUIC address, else its first dialable one.
template <class Entry>
std::vector<std::pair<std::string, std::string>> collect_dialable_peers(std::span<const Entry> roster,
                                                                        std::string_view own_peer_id,
                                                                        std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : roster) {
    if (out.size() >= limit) break;
    if (e.peer_id == own_peer_id || e.free_slots == 0) continue;
    auto addr = first_dialable_address(first_quic_address(e.addresses), e.addresses);
    if (!addr) continue;
    out.emplace_back(std::move(*addr), e.peer_id);
  }
  return out;
}

}  // namespace cvn::transport
