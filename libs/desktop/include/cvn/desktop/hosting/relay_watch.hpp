#pragma once
// The relay reservation of a hosting period: which relay to use (relay.addr
// in the data directory, else the first relay address the hub reports), a
// reservation kept there, and the node's advertised addresses kept current:
// [direct] or [direct, circuit] while a reservation is live.
//
// relay_watch_task is spawned detached by set_hosting once the peer
// listener is bound, on a strand of the shared executor; it ends when
// hosting's stop cell says stop or loses its sender (or, while it still
// waits for the hub's address, when that cell loses its sender). Every new
// relay client goes into the hosting run's relay slot, from which the
// serving side takes the relayed circuits. Its events go to the recorder it
// is given.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/desktop/core/node_identity_cell.hpp"
#include "cvn/node/node_error.hpp"
#include "cvn/node/relay_ticket_cache.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/broadcast_cell.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::chrono::seconds relay_check_interval{30};
inline constexpr std::string_view relay_reserve_phase = "relay_reserve";
// Failed attempts 1, 20, 40, … are recorded; the others are not.
inline constexpr std::uint32_t relay_failure_report_every = 20;

// The node's advertised addresses; the record holds the only owner, so the
// cell closes when hosting's record lets it go.
using listen_addrs_sender = broadcast_sender<std::vector<std::string>>;

enum class relay_errc {
  identity_failed = 1,  // the node identity did not load (`identity`)
  reservation_failed,   // no reservation was made (`detail`: the transport's text)
};

struct relay_error {
  relay_errc code = relay_errc::reservation_failed;
  node::node_error identity;  // identity_failed
  std::string detail;
};

// The identity's failure text, or the detail unchanged.
std::string display_text(const relay_error& e);

// One reservation attempt: the new relay client as the serving side's
// source of relayed sessions, or why there is none.
using relay_attempt_result = result<std::shared_ptr<node::relayed_session_source>, relay_error>;
using relay_attempt =
    std::function<asio::awaitable<relay_attempt_result>(std::string relay_address)>;

struct relay_watch_inputs {
  std::filesystem::path data_dir;
  std::string listen_address;  // the advertised direct address
  broadcast_receiver<std::optional<std::string>> hub_relay_addr;
  std::shared_ptr<node::relay_slot> slot;
  std::weak_ptr<listen_addrs_sender> listen_addrs;
  broadcast_receiver<bool> stop;
  std::shared_ptr<telemetry::telemetry> recorder;
  asio::thread_pool* blocking = nullptr;  // reads relay.addr
  std::chrono::steady_clock::duration check_interval = relay_check_interval;
  relay_attempt attempt;  // reserve_relay_once, bound to this node
};

// relay.addr once; with an address there, the reservation loop with it.
// Otherwise waits for the hub's relay address (a value sent after the cell
// was made) and runs the loop with a copy of the first one; ends at once
// when the stop cell says stop or either cell loses its sender. Records no
// event of its own.
asio::awaitable<void> relay_watch_task(relay_watch_inputs inputs);

// Every check interval: a live reservation publishes [direct, circuit];
// none publishes [direct] and makes one attempt. A success records
// "listener.bound" with the circuit address, resets the failure count and
// replaces the slot's client; a failure counts and, at 1 and every multiple
// of 20, records "listener.error" (phase, error, attempt). Returns when the
// stop cell says stop or loses its sender (a false sent starts the next
// check at once); an attempt under way runs to its end first.
asio::awaitable<void> reserve_relay_listener(relay_watch_inputs inputs, std::string relay_address);

// Sends [listen_address] or [listen_address, circuit] unless the cell holds
// that list already (readers are then not woken); discarded once the cell's
// owner has let it go.
void publish_listen_addrs(const std::weak_ptr<listen_addrs_sender>& cell,
                          const std::string& listen_address,
                          const std::optional<std::string>& circuit);

struct relay_attempt_inputs {
  std::filesystem::path data_dir;
  std::shared_ptr<node::relay_ticket_cache> tickets;
  std::shared_ptr<telemetry::telemetry> recorder;
  node_identity_cell* identity = nullptr;
  asio::thread_pool* blocking = nullptr;  // the identity's first load reads a file
};

// The node identity (its stored failure unchanged), a backend of it whose
// ticket source reads `tickets` at each call, then the reservation at
// `relay_address`.
asio::awaitable<relay_attempt_result> reserve_relay_once(relay_attempt_inputs inputs,
                                                         std::string relay_address);

// The circuit address of a relay client: relay address, "/p2p-circuit/p2p/",
// own peer id.
std::string circuit_address_of(const node::relayed_session_source& client);

}  // namespace cvn::desktop
