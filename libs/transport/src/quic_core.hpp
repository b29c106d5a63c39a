#pragma once
// The QUIC core behind quic_transport: one endpoint per UDP socket, its
// connections and their streams, all driven on the endpoint's strand.
//
// Ownership runs one way: the endpoint owns its connections (keyed by their
// connection ids), a connection owns its streams, and the back-pointers
// (stream to connection, connection to endpoint) never own. The user side
// holds handles: a connection_ref holds its endpoint and its connection, a
// stream handle holds its stream and the connection_ref, so a parent always
// outlives the children a handle can reach. A handle's destructor posts its
// release onto the strand; nothing else of the core is touched off it.
//
// The files: quic_endpoint.cpp (socket, datagrams, the listener, dials),
// quic_connection.cpp (ngtcp2 connection, packets, timers, closing),
// quic_stream.cpp (stream state and the stream handle), quic_tls.cpp (the
// GnuTLS session and the libp2p certificate check).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/types/async_signal.hpp"
#include "cvn/transport/quic_transport.hpp"
#include "cvn/types/digest.hpp"
#include "udp_batch.hpp"

namespace cvn::transport::detail {

using udp = asio::ip::udp;
using strand_t = asio::strand<asio::any_io_executor>;
using clock = std::chrono::steady_clock;

inline constexpr std::size_t scid_bytes = 16;
inline constexpr std::size_t client_dcid_bytes = 18;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

constexpr ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

struct ngtcp2_conn_del_fn {
  void operator()(ngtcp2_conn* c) const noexcept { ngtcp2_conn_del(c); }
};
struct gnutls_deinit_fn {
  void operator()(gnutls_session_int* s) const noexcept { gnutls_deinit(s); }
};
struct gnutls_cred_free_fn {
  void operator()(gnutls_certificate_credentials_st* c) const noexcept { gnutls_certificate_free_credentials(c); }
};
using tls_credentials = std::unique_ptr<gnutls_certificate_credentials_st, gnutls_cred_free_fn>;
// Credentials shared by every endpoint of one identity; GnuTLS only reads
// them once they are set up, from any thread.
using shared_tls_credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

struct connection_core;
struct endpoint_core;

// Received stream bytes not yet read, in fixed blocks: a packet's bytes are
// copied once into the last block, with one allocation per block rather than
// per packet, and nothing already stored ever moves.
class receive_buffer {
 public:
  std::size_t size() const noexcept { return size_; }
  void append(const std::uint8_t* data, std::size_t len);
  std::vector<std::byte> take(std::size_t max);
  void clear();

 private:
  static constexpr std::size_t block_bytes = 64 * 1024;
  struct block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t filled;
  };
  std::deque<block> blocks_;
  std::size_t read_ = 0;  // bytes of blocks_.front() already taken
  std::size_t size_ = 0;
};

struct stream_core {
  stream_core(connection_core& c, std::int64_t i) : conn(&c), id(i) {}

  // Not owning: the connection owns the stream, and a stream handle holds
  // the connection through its connection_ref.
  connection_core* conn;
  std::int64_t id;

  // Receiving direction.
  receive_buffer rx;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  async_signal readable;

  // Sending direction. Bytes stay here until acknowledged: ngtcp2 refers to
  // them for retransmission. tx_base is the stream offset of tx.front().
  std::deque<std::vector<std::byte>> tx;
  std::uint64_t tx_base = 0;
  std::uint64_t tx_sent = 0;   // offset of the first byte not yet given to ngtcp2
  std::uint64_t tx_end = 0;    // offset after the last byte written
  std::uint64_t tx_acked = 0;  // every byte below it is acknowledged
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<transport_error> tx_error;  // stopped by the peer or connection gone
  async_signal writable;

  bool quic_closed = false;    // ngtcp2 has freed the stream
  bool user_released = false;  // no handle holds it any more

  bool has_pending_tx() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
};

// A datagram run the kernel did not take while its send buffer was full,
// kept for the wait for writability.
struct blocked_send {
  udp::endpoint to;
  std::vector<std::uint8_t> bytes;
  std::size_t segment_bytes;
};

struct endpoint_core : std::enable_shared_from_this<endpoint_core> {
  endpoint_core(asio::any_io_executor ex, const identity::key_pair& identity);

  strand_t strand;
  udp::socket socket;
  ed25519_public_key identity_key;
  sha256_digest reset_secret{};
  shared_tls_credentials credentials;

  // Every connection that is not closed, under each of its connection ids.
  std::map<std::string, std::shared_ptr<connection_core>> by_cid;
  // Server connections in their handshake, oldest first; entries that have
  // left the handshake are pruned when the next one arrives.
  std::deque<std::shared_ptr<connection_core>> handshaking;
  bool listening = false;
  bool released = false;
  bool receiving = false;
  std::deque<listener_event> events;
  async_signal events_signal;

  std::array<std::uint8_t, 65536> rx_buf{};
  udp::endpoint rx_from;
  std::unique_ptr<udp_receiver> rx_batch;  // made on the first busy wake-up
  udp_sender tx;
  // Datagrams waiting for room in the socket's send buffer, in order, and
  // their bytes; beyond max_blocked_send_bytes a datagram is lost like any
  // other on the path.
  std::deque<blocked_send> blocked;
  std::size_t blocked_bytes = 0;
  bool waiting_writable = false;
  // Connections that received packets in the current batch; each runs its
  // write loop once the batch is in, so one ACK covers many packets.
  std::vector<std::shared_ptr<connection_core>> write_due;

  transport_result<void> bind(const udp::endpoint& local);
  void start_receive();
  void drain_socket();
  void on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t n);
  // A new server connection for a client's first Initial, within the cap
  // on handshakes in flight.
  void accept_connection(const udp::endpoint& from, const std::uint8_t* data, std::size_t n,
                         const ngtcp2_pkt_hd& hd);
  void run_due_writes();
  // Sends `len` bytes as datagrams of `segment_bytes` each (the last may be
  // shorter) on the path's remote address.
  void send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, std::size_t segment_bytes);
  void keep_blocked(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment_bytes);
  void wait_writable();
  void flush_blocked();
  void forget(connection_core& c);
  void maybe_close_socket();
  void push_event(listener_event e) {
    events.push_back(std::move(e));
    events_signal.notify_all();
  }
  void fail_listener(const std::string& text);
  void release();
};

// Datagrams kept while the socket's send buffer is full; more is lost.
inline constexpr std::size_t max_blocked_send_bytes = 1024 * 1024;

// The one handle of a connection's user side: quic_connection,
// pending_connection and every stream share it. When it goes, the connection
// is no longer wanted and closes. Members go in reverse order, the
// connection before its endpoint.
struct connection_ref {
  connection_ref(std::shared_ptr<endpoint_core> e, std::shared_ptr<connection_core> c)
      : ep(std::move(e)), core(std::move(c)) {}
  // The user side's handle of `c`, which the connection learns of.
  static std::shared_ptr<connection_ref> make(std::shared_ptr<endpoint_core> e, std::shared_ptr<connection_core> c);
  ~connection_ref();
  std::shared_ptr<endpoint_core> ep;
  std::shared_ptr<connection_core> core;
};

struct connection_core : std::enable_shared_from_this<connection_core> {
  enum class phase { handshaking, established, closed };

  connection_core(endpoint_core& e, bool server, const udp::endpoint& remote_ep);

  // Not owning: the endpoint owns the connection while it is registered,
  // and a connection_ref holds both.
  endpoint_core* ep;
  bool is_server;
  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = 0;  // the expiry the timer waits for; 0 when none
  udp::endpoint remote;
  udp::endpoint local;
  ngtcp2_crypto_conn_ref conn_ref{};
  // Declared before conn so that the connection, which refers to the TLS
  // session, goes first.
  std::unique_ptr<gnutls_session_int, gnutls_deinit_fn> tls;
  std::unique_ptr<ngtcp2_conn, ngtcp2_conn_del_fn> conn;
  std::vector<std::string> cids;

  phase state = phase::handshaking;
  bool write_due = false;  // queued in the endpoint's write_due
  // The random source failed inside ngtcp2: nothing built since may leave,
  // and the connection ends at the next check.
  bool random_failed = false;
  std::optional<ed25519_public_key> remote_key;
  std::string verify_failure;  // why our check of the peer's certificate failed
  std::string failure;         // why the connection ended
  async_signal state_changed;

  std::map<std::int64_t, std::shared_ptr<stream_core>> streams;
  std::deque<std::shared_ptr<stream_core>> inbound;
  // Set once the user side takes no more inbound streams: waiting and later
  // accepts end, and streams the peer opens go to `refuse` (reset without).
  bool accepting_stopped = false;
  stream_handler refuse;
  // The user side's handle, not owned: a refused stream's handle shares it,
  // so that handing a stream over never closes the connection.
  std::weak_ptr<connection_ref> user;
  async_signal inbound_signal;
  async_signal credit_signal;

  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                       nullptr};
  }

  transport_result<void> init(const ngtcp2_pkt_hd* client_hd);
  void register_cid(const ngtcp2_cid& cid);

  void on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void write_loop();
  void arm_timer();
  void on_expiry();
  // Sends CONNECTION_CLOSE (unless the connection is already closing) and
  // ends the connection with `text`.
  void close_with(const ngtcp2_connection_close_error& ccerr, std::string text);
  void close_on_error(int liberr);
  // Ends the connection without sending anything.
  void end(std::string text);
  // Ends a connection whose random source failed; true when it did.
  bool end_if_random_failed();
  void release_user();
  void release_stream(const std::shared_ptr<stream_core>& s);
  void stop_accepting(stream_handler refuse_with);
  // Hands a stream nobody will take to `refuse`, or resets it.
  void refuse_stream(const std::shared_ptr<stream_core>& s);

  std::shared_ptr<stream_core> stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void consumed(stream_core& s, std::size_t n) {
    if (!conn || s.quic_closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn.get(), s.id, n);
    ngtcp2_conn_extend_max_offset(conn.get(), n);
  }
  void set_established() {
    if (state != phase::handshaking) return;
    state = phase::established;
    state_changed.notify_all();
  }
};

// What the endpoint reads of a pending connection that it has not handed on.
struct pending_access {
  static connection_core& core(const pending_connection& p) { return *p.ref_->core; }
};

// Fills `dest` from the system's random source; false when it fails.
bool random_bytes(std::uint8_t* dest, std::size_t len) noexcept;
// A fresh connection id of `len` random bytes, or nothing when the random
// source fails.
std::optional<ngtcp2_cid> random_cid(std::size_t len) noexcept;

// The TLS glue (quic_tls.cpp): credentials with a libp2p certificate for
// `identity` (made once per identity and process, see there), and the TLS
// session of one connection, configured for QUIC with ALPN "libp2p" and the
// libp2p check of the peer's certificate.
transport_result<shared_tls_credentials> identity_tls_credentials(const identity::key_pair& identity);
transport_result<void> make_tls_session(connection_core& c);

// The stream side's ngtcp2 callbacks (quic_stream.cpp).
void set_stream_callbacks(ngtcp2_callbacks& cb);

// A stream handle for `s` of the connection behind `ref`.
std::unique_ptr<peer_stream> make_stream_handle(std::shared_ptr<stream_core> s, std::shared_ptr<connection_ref> ref);

// Coroutines run on the endpoint's strand; plain functions taking their
// state by value, since lambda coroutines handed to co_spawn are unsafe with
// the compiler we build with.
asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> wait_established(
    std::shared_ptr<connection_ref> ref, steady_deadline until);
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_on_strand(std::shared_ptr<connection_ref> ref,
                                                                               steady_deadline until);
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_on_strand(std::shared_ptr<connection_ref> ref,
                                                                                 steady_deadline until);

}  // namespace cvn::transport::detail
