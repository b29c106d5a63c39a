#pragma once
// QUIC v1 endpoints that authenticate both ends by libp2p peer identity
// (Ed25519 keys, the libp2p TLS handshake, ALPN "libp2p").
//
// A quic_transport owns one UDP socket and one strand; every connection of the
// socket and every stream of those connections is driven on that strand, and
// the public operations hop onto it, so they may be awaited from any executor.
// A full socket send buffer is waited for on the socket, never on the strand.
// Connections and streams are handles: a connection lives while its handle or
// any of its streams is held, and ends (CONNECTION_CLOSE) when the last goes.
// The socket closes once the transport handle and every connection are gone.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/ed25519.hpp"
#include "cvn/transport/peer_stream.hpp"
#include "cvn/transport/signed_key.hpp"
#include "cvn/transport/transport_error.hpp"
#include "cvn/types/asio.hpp"

namespace cvn::transport {

// The endpoint settings of every listener and dial.
inline constexpr std::chrono::seconds quic_handshake_timeout{5};
inline constexpr std::chrono::seconds quic_idle_timeout{10};
inline constexpr std::chrono::seconds quic_keep_alive_interval{5};
inline constexpr std::uint64_t quic_max_remote_bidi_streams = 256;
inline constexpr std::uint64_t quic_stream_receive_window_bytes = 10'000'000;
inline constexpr std::uint64_t quic_connection_receive_window_bytes = 15'000'000;
// Path MTU discovery runs with this as its upper bound. ngtcp2 0.12 keeps
// its own probe schedule (no probe interval, black-hole cooldown or minimum
// step can be set), so only the bound is ours.
inline constexpr std::size_t quic_max_udp_payload_bytes = 1452;
// Bytes a stream keeps unacknowledged before write waits for the peer.
inline constexpr std::size_t quic_stream_send_buffer_bytes = 4 * 1024 * 1024;
// Incoming connections a listener keeps in their handshake at once. Each
// holds a TLS session and a connection's state; at the cap the oldest
// unfinished one gives way to the newcomer, so handshakes that are never
// finished cannot shut real peers out.
inline constexpr std::size_t quic_max_pending_handshakes = 128;

namespace detail {
struct endpoint_core;
struct connection_ref;
struct pending_access;
}  // namespace detail

// Takes a stream that the connection hands over.
using stream_handler = std::function<void(std::unique_ptr<peer_stream>)>;

// One established QUIC connection whose peer proved remote_identity_key.
class quic_connection final : public inbound_stream_source {
 public:
  explicit quic_connection(std::shared_ptr<detail::connection_ref> ref);
  ~quic_connection() override;

  const ed25519_public_key& remote_identity_key() const noexcept;
  asio::ip::udp::endpoint remote_endpoint() const;

  // A new outbound bidirectional stream, waiting for stream credit from the
  // peer until `until`.
  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_stream(steady_deadline until);

  // The next stream the peer opens; errc::timeout at `until`, errc::io once
  // the connection failed, errc::session_closed after stop_accepting.
  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_stream(
      steady_deadline until) override;

  // Takes no more streams from the peer: a waiting accept_stream and every
  // later one end with errc::session_closed. Streams the peer opens from now
  // on, or opened and nobody took, go to `refuse`, which answers them as the
  // protocol on top asks (it runs on the transport's strand and must not
  // wait); without one they are reset. Streams already taken and outbound
  // streams are untouched. Safe from any thread.
  void stop_accepting(stream_handler refuse = {});

  // The executor the connection's work runs on, for tasks that serve it.
  asio::any_io_executor get_executor() const;

 private:
  std::shared_ptr<detail::connection_ref> ref_;
};

// An incoming connection whose handshake is still running. Dropping it
// abandons the connection.
class pending_connection {
 public:
  explicit pending_connection(std::shared_ptr<detail::connection_ref> ref);
  pending_connection(pending_connection&&) noexcept;
  pending_connection& operator=(pending_connection&&) noexcept;
  ~pending_connection();

  // Waits for the handshake; the connection then knows the remote peer's key.
  // errc::io with the QUIC text when it fails, errc::timeout at `until`.
  asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> complete(steady_deadline until);

 private:
  friend struct detail::pending_access;
  std::shared_ptr<detail::connection_ref> ref_;
};

// What a listening transport reports.
struct listener_event {
  enum class kind { new_listen_address, expired_listen_address, incoming, closed, error };
  kind what = kind::closed;
  std::string address;                    // new/expired: a multiaddr ending in /quic-v1
  std::optional<pending_connection> connection;  // incoming
  std::string error_text;                 // closed (when it failed), error
};

class quic_transport {
 public:
  // A transport with no listener and no connection yet. Makes the
  // certificate key and certificate for `identity`.
  static transport_result<quic_transport> create(asio::any_io_executor ex, const identity::key_pair& identity);

  quic_transport(quic_transport&&) noexcept;
  quic_transport& operator=(quic_transport&&) noexcept;
  ~quic_transport();

  const ed25519_public_key& identity_key() const noexcept;

  // Binds the socket to `local` and accepts incoming connections. The first
  // new_listen_address event names the bound address itself (for 0.0.0.0:
  // /ip4/0.0.0.0/udp/<port>/quic-v1). For an unspecified address, one more
  // per address of each interface that is up (IPv4 for 0.0.0.0, IPv6 for ::),
  // with the bound port, as the interfaces stand when listening starts: later
  // interface changes are not watched, so no expired_listen_address event is
  // ever made.
  transport_result<void> listen(const asio::ip::udp::endpoint& local);

  // The next listener event, in the order they happened. Waits while there
  // is none; after the transport is released nothing more comes. An
  // incoming connection whose handshake has already ended (failed, or given
  // way at quic_max_pending_handshakes) is not reported.
  asio::awaitable<listener_event> next_listener_event();

  // Dials `remote` (binding an ephemeral local port first if the transport
  // does not listen) and waits until the handshake is confirmed.
  asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> dial(asio::ip::udp::endpoint remote,
                                                                            steady_deadline until);

  // Stops listening and releases the transport now, as dropping it would:
  // a waiting next_listener_event returns kind::closed. Connections already
  // made live on. Safe from any thread.
  void close();

  // The bound local endpoint, once bound.
  std::optional<asio::ip::udp::endpoint> local_endpoint() const;

 private:
  explicit quic_transport(std::shared_ptr<detail::endpoint_core> core);
  struct handle;
  std::shared_ptr<handle> handle_;
};

}  // namespace cvn::transport
