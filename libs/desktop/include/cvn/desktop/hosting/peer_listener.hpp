#pragma once
// The peer listener of a hosting start: the node's direct QUIC endpoint on
// every IPv4 interface, and the address the node advertises for it.
//
// start_p2p_listener runs inside set_hosting's task, under hosting's switch
// (the bind and its wait for the first address hold it). What it returns
// belongs to the caller, which hands the listener to the serving side. Its
// events go to the recorder it is given.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/transport/peer_listener.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::desktop {

inline constexpr std::string_view peer_listener_bind_address = "0.0.0.0:0";
// What detect_local_ip answers when no route can be found.
inline constexpr std::string_view local_ip_fallback = "0.0.0.0";

inline constexpr std::string_view event_listener_bound = "listener.bound";
inline constexpr std::string_view event_listener_error = "listener.error";

// Bound: the address to advertise and the listener.
struct listener_listening {
  std::string address;
  transport::peer_listener listener;
};
// Swarm pairing is switched off: nothing was bound.
struct listener_pairing_disabled {};
// The failure's text, as "listener.error" recorded it.
struct listener_failed {
  std::string text;
};
using listener_outcome =
    std::variant<listener_listening, listener_pairing_disabled, listener_failed>;

struct peer_listener_inputs {
  std::filesystem::path data_dir;  // fills the identity cell when nothing has yet
  std::shared_ptr<telemetry::telemetry> recorder;
  bool allow_swarm_pairing = true;
  node_identity_cell* identity = nullptr;
  asio::thread_pool* blocking = nullptr;  // the identity's first load reads a file
  std::string route_probe_addr;           // "ip:port"
  std::chrono::steady_clock::duration address_wait = transport::listen_address_wait;
};

// With pairing allowed: the identity, a backend of it, a listener on
// 0.0.0.0:0, the local IP, "listener.bound" with the advertised address.
// Every failure is "listener.error" (warn; "phase" identity, backend or bind,
// and "error") and the listener_failed outcome; a failure leaves nothing
// bound or running.
asio::awaitable<listener_outcome> start_p2p_listener(peer_listener_inputs inputs);

// The IPv4 address the system would send from towards `probe_addr`
// ("ip:port"), learnt by connecting a UDP socket (which sends nothing);
// "0.0.0.0" when that fails or `probe_addr` is not an IPv4 socket address.
std::string detect_local_ip(std::string_view probe_addr);

// `first_address` with every "/0.0.0.0/" replaced by "/" + local_ip + "/".
std::string advertised_address(std::string_view first_address, std::string_view local_ip);

}  // namespace cvn::desktop
