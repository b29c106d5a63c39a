/*
 * Lists the peers of the current profile for the desktop UI. lookup_peers_command copies the
 * tracker URL, data directory and profile id out of the locked settings into a roster_call, then
 * runs that call on the blocking pool. There it opens a tracker client through the hub service and
 * fetches at most peer_lookup_limit peers. Each peer is then mapped to a JSON row whose nat_path
 * label comes from classifying its addresses.
 */
#include "cvn/desktop/membership/peer_lookup.hpp"

#include <algorithm>

#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/types/run_blocking.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct roster_call {
  std::shared_ptr<const hub_service> hub;
  std::string tracker;
  fs::path data_dir;
  std::string profile_id;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity;
  // Runs on the blocking pool. A failure to open the client and a failure to fetch the roster both
  // come back as display text, so the two failure kinds share one string error. The identity cell
  // it points to lives in ctx.state and must stay alive until this call returns.
  result<std::vector<tracker_api::peer_entry>, std::string> operator()() const {
    auto client = hub->open_client(tracker, data_dir, *recorder, *identity);
    if (!client) return unexpected(display_text(client.error()));
    auto roster = tracker_api::fetch_peer_roster(**client, profile_id, peer_lookup_limit);
    if (!roster) return unexpected(tracker_api::display_text(roster.error()));
    return std::move(*roster);
  }
};

}  // namespace

bool is_direct_address(std::string_view address) noexcept {
  return address.ends_with("quic-v1") && address.find("0.0.0.0") == std::string_view::npos;
}

bool is_relay_address(std::string_view address) noexcept {
  return address.find("/p2p-circuit") != std::string_view::npos;
}

std::string_view nat_path_label(const std::vector<std::string>& addresses) noexcept {
  const bool direct = std::any_of(addresses.begin(), addresses.end(),
                                  [](const std::string& a) { return is_direct_address(a); });
  const bool relay = std::any_of(addresses.begin(), addresses.end(),
                                 [](const std::string& a) { return is_relay_address(a); });
  // A list holding one "/p2p-circuit" address and one direct quic-v1 address yields "direct +
  // relay". An empty list falls through to the last label.
  if (direct && relay) return "direct + relay";
  if (relay) return "relay (circuit)";
  if (direct) return "direct";
  return "no dialable address (beta)";
}

json peer_row_json(const tracker_api::peer_entry& peer) {
  json row = json::object();
  // A peer without a capacity class gets an explicit JSON null rather than a missing key.
  row["capacity_class"] = peer.capacity_class ? json(*peer.capacity_class) : json(nullptr);
  row["lease_expires_at"] = peer.lease_expires_at;
  row["nat_path"] = nat_path_label(peer.addresses);
  row["peer_id"] = peer.peer_id;
  return row;
}

asio::awaitable<body_result> lookup_peers_command(command_context ctx) {
  roster_call call{hub_service_of(ctx),      {}, {}, {}, ctx.state->telemetry,
                   &ctx.state->identity_cell};
  {
    auto inner = co_await ctx.state->settings.lock();
    // A profile that has not been chosen yet gives an empty list, not an error. The settings lock
    // is released at the end of this block, before any network work starts.
    if (!inner->profile_id) co_return json::array();
    call.tracker = inner->tracker;
    call.data_dir = inner->data_dir;
    call.profile_id = *inner->profile_id;
  }
  auto roster = co_await run_blocking(*ctx.blocking, std::move(call));
  if (!roster) co_return unexpected(std::move(roster).error());
  json rows = json::array();
  for (const auto& peer : *roster) rows.push_back(peer_row_json(peer));
  co_return rows;
}

}  // namespace cvn::desktop
