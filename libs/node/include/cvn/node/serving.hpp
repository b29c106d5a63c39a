#pragma once
// The hosting node's serving side: two accept loops (direct QUIC sessions
// from the node's listener, relayed sessions from its relay reservation)
// feed one bounded session queue; the serving loop takes sessions off it and
// starts one admission task per session, which reads the first frame,
// weighs the peer, waits for a slot in the fair queue and then serves the
// session. Every task here runs on the node's io_context.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cvn/node/serving_session.hpp"
#include "cvn/node/session_queue.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/transport/listener_task.hpp"
#include "cvn/transport/relay_client.hpp"

namespace cvn::node {

inline constexpr std::chrono::seconds direct_accept_wait{1};
inline constexpr std::chrono::seconds direct_accept_handshake_wait{1};
// Incoming handshakes the accept loop completes at once: as many as the
// listener keeps in flight, so a live one never waits behind the others.
inline constexpr std::size_t direct_accept_concurrency = transport::quic_max_pending_handshakes;
inline constexpr std::chrono::seconds relay_accept_wait{1};
inline constexpr std::chrono::seconds relay_idle_pause{1};

// What the relay accept loop needs of the node's relay client: whether its
// reservation is live, the sessions that peers open through the relay, and
// the relay's address. Implementations are shared and used from any task.
class relayed_session_source {
 public:
  virtual ~relayed_session_source() = default;
  virtual bool reservation_live() const = 0;
  // The next relayed session within `timeout`; errc::timeout when none came,
  // errc::session_closed once the client's queue is closed.
  virtual asio::awaitable<transport::transport_result<transport::peer_session>> next_relayed_session(
      std::chrono::steady_clock::duration timeout) = 0;
  virtual std::string relay_address() const = 0;  // a multiaddr text
  virtual std::string local_peer_id() const = 0;  // this node's PeerIdText
};

// The relay client that a successful reservation made, as the serving
// side's source of relayed sessions. The source owns the client: releasing
// it cancels the keeper and closes the relayed-session queue.
std::shared_ptr<relayed_session_source> relayed_session_source_of(transport::relay_client client);

// Hosting's cell for the relay client: empty until one is attached.
class relay_slot {
 public:
  void attach(std::shared_ptr<relayed_session_source> client);
  void detach();
  std::shared_ptr<relayed_session_source> client() const;

 private:
  mutable std::mutex mutex_;  // held only to copy or replace the handle
  std::shared_ptr<relayed_session_source> client_;
};

// The relay address + "/p2p-circuit/p2p/" + this node's peer id while a
// relay client with a live reservation is attached; otherwise nothing.
std::optional<std::string> current_relay_circuit_addr(const relay_slot& slot);

// Takes incoming connections from the listener queue and, side by side (at
// most direct_accept_concurrency at once), completes each handshake within
// 1 s and queues the session. Ends when the listener closes or the session
// queue's receiver is gone. An exception that escapes a handshake's task is
// recorded in `telemetry`.
asio::awaitable<void> libp2p_accept_loop(transport::listener_receiver listener, session_sender queue,
                                         std::shared_ptr<telemetry::telemetry> telemetry);

// Queues relayed sessions while a relay client with a live reservation is
// attached, checking once a second otherwise. Ends once the session queue's
// receiver is gone.
asio::awaitable<void> relay_accept_loop(std::shared_ptr<relay_slot> slot, session_sender queue);

// Makes a session queue and starts both accept loops on `ex`.
session_receiver spawn_serving_accept_loops(asio::any_io_executor ex, transport::listener_receiver listener,
                                            std::shared_ptr<relay_slot> relay,
                                            std::shared_ptr<telemetry::telemetry> telemetry);

// One inbound session from first frame to end: admission, then serving.
asio::awaitable<void> admit_serving_stream(transport::peer_session session, serving_context ctx);

// Takes sessions off `queue` and spawns admit_serving_stream for each until
// `stop` holds true or its sender is gone (at once: the stop closes the
// queue's receiving end), or until every sender of the queue is gone. Makes
// ctx.admission (8 sessions, 2 per peer) when the context holds none.
asio::awaitable<void> serving_loop(session_receiver queue, serving_context ctx, runtime::shutdown_receiver stop);

}  // namespace cvn::node
