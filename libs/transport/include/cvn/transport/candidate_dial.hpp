#pragma once
// Tries a peer's address texts until one yields a session: every direct
// candidate in list order first, then every circuit candidate through its
// relay. Each failure is written down as a dial attempt for the caller's
// report. Attempts run one at a time in the caller's task.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/transport/dial_candidate.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/peer_session.hpp"
#include "cvn/transport/relay_circuit.hpp"

namespace cvn::transport {

inline constexpr std::string_view stage_unparsed = "unparsed";
inline constexpr std::string_view stage_direct = "direct";
inline constexpr std::string_view stage_relay = "relay";

struct dial_attempt {
  std::string address;  // the text exactly as given
  std::string error;    // display text of the failure
  std::string stage;    // stage_unparsed, stage_direct or stage_relay

  friend bool operator==(const dial_attempt&, const dial_attempt&) = default;
};

enum class dial_route { direct, relay };

struct dial_success {
  peer_session session;
  dial_route route;
  std::string address;  // direct: the candidate's text; relay: the relay's address
  std::vector<dial_attempt> attempts;  // the candidates that failed before this one
};

struct dial_failure {
  transport_error error;
  std::vector<dial_attempt> attempts;
};

using dial_outcome = std::variant<dial_success, dial_failure>;

// Dials the relay at relay_addr and asks it for a circuit to `destination`,
// all before `deadline`; circuit_relay_dial unless a test supplies another.
using circuit_dialer = std::function<asio::awaitable<transport_result<relayed_circuit>>(
    libp2p_backend backend, multiaddr relay_addr, peer_id destination, relay_ticket_source tickets,
    steady_deadline deadline)>;

void push_dial_attempt(std::vector<dial_attempt>& attempts, std::string_view address, std::string_view stage,
                       const transport_error& error);

// `timeout` is per attempt. Circuit candidates go through circuit_dial, or
// circuit_relay_dial when it is empty.
asio::awaitable<dial_outcome> dial_candidates(libp2p_backend backend, std::vector<std::string> candidates,
                                              peer_id expected_peer, std::chrono::steady_clock::duration timeout,
                                              circuit_dialer circuit_dial = {});

}  // namespace cvn::transport
