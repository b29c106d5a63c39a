#pragma once
// The peer lookup command: the hub's roster for the selected model, one row
// per listed peer in the hub's order (this machine's own peer included),
// with its capacity class, lease end and how it can be reached, judged from
// the addresses it advertised alone; nothing is dialled. The settings part's
// lock is held only to copy the inputs, never across the hub request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/tracker_api/hub_records.hpp"

namespace cvn::desktop {

// The roster rows asked for.
inline constexpr std::uint8_t peer_lookup_limit = 10;

// A direct address ends in "quic-v1" and holds no "0.0.0.0" anywhere; a
// relay address holds "/p2p-circuit". One address may be both.
bool is_direct_address(std::string_view address) noexcept;
bool is_relay_address(std::string_view address) noexcept;

// "direct + relay", "relay (circuit)", "direct" or "no dialable address (beta)".
std::string_view nat_path_label(const std::vector<std::string>& addresses) noexcept;

// {capacity_class (null when the hub sent none), lease_expires_at, nat_path, peer_id}.
nlohmann::json peer_row_json(const tracker_api::peer_entry& peer);

// The page's name and argument keys of this command, in the order they are read.
namespace commands {
inline constexpr command_signature<> lookup_peers{"lookup_peers", {}};
}  // namespace commands

asio::awaitable<body_result> lookup_peers_command(command_context ctx);

}  // namespace cvn::desktop
