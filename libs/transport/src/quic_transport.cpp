/*
 * Runs QUIC over one UDP socket per endpoint, using ngtcp2 for the protocol and GnuTLS for the
 * libp2p TLS handshake. Incoming datagrams go from the receive loop through on_datagram, which
 * routes them by destination connection ID, to a connection's on_packet and ngtcp2. ngtcp2's
 * callbacks fill stream buffers and wake async signals. Outgoing bytes queue in stream_core and
 * leave through write_loop and endpoint_core::send. All core state is touched only on the
 * endpoint's strand: public handles reach it with co_spawn and, when destroyed, post a release
 * that closes the stream, connection or socket. A connection lives while the by_cid map, a
 * connection_ref, a stream's back pointer or its timer wait holds it.
 */
#include "cvn/transport/quic_transport.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <map>

#include "cvn/transport/async_signal.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "cvn/types/digest.hpp"
#include "libp2p_tls.hpp"
#include "udp_batch.hpp"

namespace cvn::transport {
namespace detail {
namespace {

using udp = asio::ip::udp;
using strand_t = asio::strand<asio::any_io_executor>;
using clock = std::chrono::steady_clock;

// on_datagram decodes short-header packets assuming destination IDs of this length, which is the
// length init gives every source ID.
constexpr std::size_t scid_bytes = 16;
// This is the length of the random destination ID a client puts in its first Initial. The server
// also registers that ID, so repeated Initials still route to it.
constexpr std::size_t client_dcid_bytes = 18;
// This caps how many unsent chunks of one stream can be offered to a single
// ngtcp2_conn_writev_stream call.
constexpr std::size_t max_vecs_per_packet = 16;
// This is the upper bound on packets written by one write_loop call.
constexpr std::size_t max_packets_per_burst = 64;
// Datagrams taken per wake-up of the receive loop before other work on the
// strand gets its turn.
constexpr std::size_t max_datagrams_per_wake = 8 * udp_receiver::slots;
// The size is asked for both kernel buffers in bind, and a refusal is ignored.
constexpr int socket_buffer_bytes = 4 * 1024 * 1024;
// TLS 1.3 only; no middlebox compatibility mode, which QUIC forbids.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view alpn = "libp2p";

// ngtcp2 timestamps are nanoseconds. Every call, settings.initial_ts included, takes them from
// this one steady clock, so they can be compared.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
}

constexpr ngtcp2_duration ns(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

// It throws rather than returning short data. Callers inside C callbacks catch the exception and
// report callback failure.
void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) throw std::runtime_error("no randomness");
}

// len must fit in ngtcp2_cid's fixed data array.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

// Raw ID bytes are used as a map key. The explicit length keeps any zero bytes inside the key.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string hex_code(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The text of a CONNECTION_CLOSE the peer sent.
std::string peer_close_text(ngtcp2_conn* conn) {
  // A transport code in the crypto range holds a TLS alert: NGTCP2_CRYPTO_ERROR + N becomes "TLS
  // alert N". Other codes are shown in hex, and the peer's reason text, if any, is appended in
  // parentheses.
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string text = "connection closed by peer: ";
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        text += "TLS alert " + std::to_string(ccerr.error_code - NGTCP2_CRYPTO_ERROR);
      else if (ccerr.error_code == NGTCP2_NO_ERROR)
        text += "no error";
      else
        text += "transport error " + hex_code(ccerr.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text += "application error " + hex_code(ccerr.error_code);
      break;
    default:
      text += "error " + hex_code(ccerr.error_code);
      break;
  }
  if (ccerr.reasonlen > 0 && ccerr.reason)
    text += " (" + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) + ")";
  return text;
}

// These deleters let unique_ptr free the C objects of ngtcp2 and GnuTLS.
struct ngtcp2_conn_del_fn { void operator()(ngtcp2_conn* c) const noexcept { ngtcp2_conn_del(c); } };
struct gnutls_deinit_fn { void operator()(gnutls_session_int* s) const noexcept { gnutls_deinit(s); } };
struct gnutls_cred_free_fn {
  void operator()(gnutls_certificate_credentials_st* c) const noexcept { gnutls_certificate_free_credentials(c); }
};

}  // namespace

struct connection_core;

// Received stream bytes not yet read, in fixed blocks: a packet's bytes are
// copied once into the last block, with one allocation per block rather than
// per packet, and nothing already stored ever moves.
class receive_buffer {
 public:
  std::size_t size() const noexcept { return size_; }

  // size_ is raised by the full length before the loop uses len up. Each pass copies into the room
  // left in the last block and opens a new block only when that one is full.
  void append(const std::uint8_t* data, std::size_t len) {
    const auto* b = reinterpret_cast<const std::byte*>(data);
    size_ += len;
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().filled == block_bytes)
        blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(block_bytes), 0});
      auto& last = blocks_.back();
      const std::size_t n = std::min(len, block_bytes - last.filled);
      std::memcpy(last.bytes.get() + last.filled, b, n);
      last.filled += n;
      b += n;
      len -= n;
    }
  }

  // The front block is read from offset read_. Once a block has given all its filled bytes, it is
  // dropped and read_ restarts at 0 for the next block. The reserve is capped at size_, so a huge
  // max reserves only what is stored.
  std::vector<std::byte> take(std::size_t max) {
    std::vector<std::byte> out;
    out.reserve(std::min(max, size_));
    while (out.size() < max && !blocks_.empty()) {
      auto& first = blocks_.front();
      const std::size_t n = std::min(max - out.size(), first.filled - read_);
      out.insert(out.end(), first.bytes.get() + read_, first.bytes.get() + read_ + n);
      read_ += n;
      if (read_ == first.filled) {
        blocks_.pop_front();
        read_ = 0;
      }
    }
    size_ -= out.size();
    return out;
  }

  // read_ must be reset with the blocks, since it is an offset into the front block.
  void clear() {
    blocks_.clear();
    read_ = 0;
    size_ = 0;
  }

 private:
  // For example, with 1000-byte packets, 65 packets fill 65000 bytes of a block. The 66th packet
  // puts 536 bytes in that block and 464 in a new one.
  static constexpr std::size_t block_bytes = 64 * 1024;
  struct block {
    std::unique_ptr<std::byte[]> bytes;
    // filled counts the bytes written into this block. Only the last block can be partly filled.
    std::size_t filled;
  };
  std::deque<block> blocks_;
  std::size_t read_ = 0;  // bytes of blocks_.front() already taken
  // size_ is the unread total across all blocks: everything appended minus everything taken.
  std::size_t size_ = 0;
};

// A stream is shared by its handle, the connection's streams map and, until accepted, the inbound
// queue. Its conn pointer owns the connection, and end or release_stream resets it to break the
// cycle.
struct stream_core {
  stream_core(std::shared_ptr<connection_core> c, std::int64_t i) : conn(std::move(c)), id(i) {}

  std::shared_ptr<connection_core> conn;  // cleared when the connection ends
  std::int64_t id;

  // Receiving direction.
  receive_buffer rx;
  // This is set when the peer's FIN arrives. Readers get an empty vector once the buffer is empty.
  bool rx_fin = false;
  // This text is returned to readers once the buffered bytes are gone.
  std::optional<std::string> rx_error;
  // Waiting readers wake on this signal after new bytes, FIN, reset, close or the connection's
  // end.
  async_signal readable;

  // Sending direction. Bytes stay here until acknowledged: ngtcp2 refers to
  // them for retransmission. tx_base is the stream offset of tx.front().
  std::deque<std::vector<std::byte>> tx;
  // cb_acked_stream_data_offset frees only chunks that lie wholly below tx_acked, so tx_base never
  // passes tx_acked.
  std::uint64_t tx_base = 0;
  std::uint64_t tx_sent = 0;   // offset of the first byte not yet given to ngtcp2
  std::uint64_t tx_end = 0;    // offset after the last byte written
  std::uint64_t tx_acked = 0;  // every byte below it is acknowledged
  // do_finish sets this, and it makes further writes fail.
  bool fin_requested = false;
  // write_loop sets this only when the FIN flag went out together with the last written byte.
  bool fin_sent = false;
  std::optional<transport_error> tx_error;  // stopped by the peer or connection gone
  async_signal writable;

  bool quic_closed = false;    // ngtcp2 has freed the stream
  bool user_released = false;  // no handle holds it any more

  // write_loop picks streams by this test: unsent bytes, or a requested FIN not yet sent.
  bool has_pending_tx() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
};

// One socket and one strand serve every connection of a transport. Packets find their connection
// through by_cid.
struct endpoint_core : std::enable_shared_from_this<endpoint_core> {
  endpoint_core(asio::any_io_executor ex, const identity::key_pair& identity)
      : strand(asio::make_strand(ex)), socket(strand), identity_key(identity.public_key()) {
    const auto& seed = identity.seed();
    // The stateless reset key is derived from the identity, so a restarted
    // node can still reset connections that its previous run left behind.
    std::string material = "corvandel quic stateless reset key:";
    material.append(reinterpret_cast<const char*>(seed.data()), seed.size());
    // The same identity seed always gives the same secret. The fixed label before the seed keeps
    // this hash apart from other hashes of that seed.
    reset_secret = sha256(material);
  }

  strand_t strand;
  udp::socket socket;
  ed25519_public_key identity_key;
  sha256_digest reset_secret{};
  // Every connection's TLS session points at these credentials. Each connection owns the endpoint
  // through ep, so the credentials outlive all sessions.
  std::unique_ptr<gnutls_certificate_credentials_st, gnutls_cred_free_fn> credentials;

  // Each connection is listed under every ID it registered, so several keys can name one
  // connection. Once the endpoint is released, the socket closes when this map becomes empty.
  std::map<std::string, std::shared_ptr<connection_core>> by_cid;
  // A packet with an unknown destination ID starts a new server connection only while this is
  // true.
  bool listening = false;
  bool released = false;
  // This prevents a second async_receive_from while one is pending.
  bool receiving = false;
  // This queue holds listen addresses, incoming connections, errors and the closed event, and
  // next_event_on_strand takes them in order.
  std::deque<listener_event> events;
  async_signal events_signal;

  std::array<std::uint8_t, 65536> rx_buf{};
  udp::endpoint rx_from;
  std::unique_ptr<udp_receiver> rx_batch;  // made on the first busy wake-up
  // This sends a buffer of equal-sized segments, with a shorter last one, on the socket.
  udp_sender tx;
  // Connections that received packets in the current batch; each runs its
  // write loop once the batch is in, so one ACK covers many packets.
  std::vector<std::shared_ptr<connection_core>> write_due;

  transport_result<void> bind(const udp::endpoint& local);
  void start_receive();
  void drain_socket();
  void on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t n);
  void run_due_writes();
  // Sends `len` bytes as datagrams of `segment_bytes` each (the last may be
  // shorter) on the path's remote address.
  void send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, std::size_t segment_bytes);
  void forget(connection_core& c);
  void maybe_close_socket();
  void push_event(listener_event e) {
    events.push_back(std::move(e));
    events_signal.notify_all();
  }
  void fail_listener(const std::string& text);
  // Release does not close connections that are still open. The socket stays until forget leaves
  // by_cid empty, so those connections can still finish.
  void release() {
    released = true;
    listening = false;
    events.clear();  // abandons incoming connections nobody took
    events_signal.notify_all();
    maybe_close_socket();
  }
};

// The one handle of a connection's user side: quic_connection,
// pending_connection and every stream share it. When it goes, the connection
// is no longer wanted and closes.
struct connection_ref {
  explicit connection_ref(std::shared_ptr<connection_core> c) : core(std::move(c)) {}
  // Declared here and defined after connection_core, whose members the destructor uses.
  ~connection_ref();
  std::shared_ptr<connection_core> core;
};

// This holds the ngtcp2 connection, its TLS session, the timer and the streams. It stays alive
// while any by_cid entry, connection_ref, stream back pointer or pending timer wait holds it.
struct connection_core : std::enable_shared_from_this<connection_core> {
  // The state only moves forward: handshaking, then established, then closed. closed is final.
  enum class phase { handshaking, established, closed };

  // local is read from the socket, which therefore must be bound first; Asio throws otherwise.
  // conn_ref carries a raw this pointer, and through get_conn, ngtcp2's crypto callbacks find this
  // connection's conn.
  connection_core(std::shared_ptr<endpoint_core> e, bool server, const udp::endpoint& remote_ep)
      : ep(std::move(e)), is_server(server), timer(ep->strand), remote(remote_ep) {
    local = ep->socket.local_endpoint();
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) -> ngtcp2_conn* {
      return static_cast<connection_core*>(r->user_data)->conn.get();
    };
    conn_ref.user_data = this;
  }

  std::shared_ptr<endpoint_core> ep;
  bool is_server;
  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = 0;  // the expiry the timer waits for; 0 when none
  // This is fixed at creation. Replies and close packets take their address from the path ngtcp2
  // returns, not from this field.
  udp::endpoint remote;
  udp::endpoint local;
  ngtcp2_crypto_conn_ref conn_ref{};
  // Declared before conn so that the connection, which refers to the TLS
  // session, goes first.
  std::unique_ptr<gnutls_session_int, gnutls_deinit_fn> tls;
  std::unique_ptr<ngtcp2_conn, ngtcp2_conn_del_fn> conn;
  // These are the keys this connection put into by_cid, and forget removes them.
  std::vector<std::string> cids;

  phase state = phase::handshaking;
  bool write_due = false;  // queued in the endpoint's write_due
  // Only verify_peer sets this. Both handshake callbacks refuse to establish without it.
  std::optional<ed25519_public_key> remote_key;
  std::string verify_failure;  // why our check of the peer's certificate failed
  std::string failure;         // why the connection ended
  async_signal state_changed;

  // A stream leaves this map when ngtcp2 has closed it and its handle is gone, or when the
  // connection ends.
  std::map<std::int64_t, std::shared_ptr<stream_core>> streams;
  // Streams the peer opened wait here until accept_stream takes them.
  std::deque<std::shared_ptr<stream_core>> inbound;
  async_signal inbound_signal;
  // This wakes open_on_strand when the peer raises the stream limit or the connection ends.
  async_signal credit_signal;

  // The returned path points into local and remote, so it is valid only while this core lives.
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                       {reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                       nullptr};
  }

  transport_result<void> init(const ngtcp2_pkt_hd* client_hd);
  // The key goes into both this connection's list and the endpoint map. An existing map entry with
  // the same key is overwritten.
  void register_cid(const ngtcp2_cid& cid) {
    auto key = cid_key(cid.data, cid.datalen);
    cids.push_back(key);
    ep->by_cid[key] = shared_from_this();
  }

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
  void release_user();
  void release_stream(const std::shared_ptr<stream_core>& s);

  std::shared_ptr<stream_core> stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  // This gives n bytes back to both the stream window and the connection window. It does nothing
  // once ngtcp2 has freed the stream or the connection is gone.
  void consumed(stream_core& s, std::size_t n) {
    if (!conn || s.quic_closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn.get(), s.id, n);
    ngtcp2_conn_extend_max_offset(conn.get(), n);
  }
  void set_established() {
    // Only a handshaking connection can become established, so a late callback cannot reopen a
    // closed one.
    if (state != phase::handshaking) return;
    state = phase::established;
    state_changed.notify_all();
  }
};

// The destructor can run on any thread. The core is moved into the posted task, so it lives until
// release_user runs on the strand.
connection_ref::~connection_ref() {
  auto& strand = core->ep->strand;
  asio::post(strand, [c = std::move(core)] { c->release_user(); });
}

namespace {

// ngtcp2 and GnuTLS callbacks. They run on the endpoint's strand (inside
// ngtcp2 calls made there); none lets an exception escape into C.
connection_core& self(void* user_data) { return *static_cast<connection_core*>(user_data); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) std::memset(dest, 0, len);
}

// A fresh random ID gets a stateless reset token made from the endpoint's secret. The ID is
// registered so that packets sent to it reach this connection.
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) noexcept {
  try {
    auto& c = self(user_data);
    *cid = random_cid(cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c.register_cid(*cid);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) noexcept {
  try {
    auto& c = self(user_data);
    auto key = cid_key(cid->data, cid->datalen);
    auto it = c.ep->by_cid.find(key);
    // The entry is erased only if it still names this connection, so a key held by another
    // connection is left alone.
    if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
    std::erase(c.cids, key);
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
  // The server has checked the client's certificate by now; the client has
  // not yet been accepted by the server, so it waits for confirmation.
  auto& c = self(user_data);
  if (c.is_server) {
    // No stored key means verify_peer never accepted a certificate. The failure return makes
    // ngtcp2's call fail instead of establishing.
    if (!c.remote_key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.set_established();
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) noexcept {
  auto& c = self(user_data);
  if (!c.is_server) {
    if (!c.remote_key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.set_established();
  }
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) noexcept {
  try {
    auto& c = self(user_data);
    auto s = c.stream(id);
    // Nobody will read bytes for an unknown or released stream, so their credit goes back at once.
    if (!s || s->user_released) {
      // Nobody will read it: give the credit back at once.
      if (len > 0 && c.conn) {
        ngtcp2_conn_extend_max_stream_offset(c.conn.get(), id, len);
        ngtcp2_conn_extend_max_offset(c.conn.get(), len);
      }
      return 0;
    }
    if (len > 0) {
      s->rx.append(data, len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) noexcept {
  auto& c = self(user_data);
  auto s = c.stream(id);
  if (!s) return 0;
  // Acks can arrive for ranges in any order, so the ack mark is taken as a maximum. Whole chunks
  // below it are then freed from the front.
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  s->writable.notify_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) noexcept {
  try {
    auto& c = self(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // none are allowed; ignore
    // The stream owns its connection through conn, a cycle that end or release_stream breaks.
    auto s = std::make_shared<stream_core>(c.shared_from_this(), id);
    c.streams[id] = s;
    // Every accepted bidirectional stream waits in inbound until accept_on_strand hands it out.
    c.inbound.push_back(s);
    c.inbound_signal.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void*) noexcept {
  auto& c = self(user_data);
  // A stream the peer opened frees a slot: give the peer credit for another.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto s = c.stream(id);
  if (!s) return 0;
  s->quic_closed = true;
  // After FIN, no error is set. Readers still get the buffered bytes and then a clean end.
  if (!s->rx_fin && !s->rx_error) s->rx_error = "stream closed";
  if (!s->fin_sent && !s->tx_error) s->tx_error = io_error(io_kind::not_connected, "stream closed");
  s->readable.notify_all();
  s->writable.notify_all();
  if (s->user_released) {
    // Without a handle, dropping the map entry and the back pointer frees the stream.
    s->conn.reset();
    c.streams.erase(id);
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                    void*) noexcept {
  try {
    auto& c = self(user_data);
    if (auto s = c.stream(id)) {
      // A reset after FIN leaves the clean end in place.
      if (!s->rx_fin) s->rx_error = "stream reset by peer (code " + std::to_string(code) + ")";
      s->readable.notify_all();
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) noexcept {
  try {
    auto& c = self(user_data);
    if (auto s = c.stream(id)) {
      // The first send-side error wins.
      if (!s->tx_error)
        s->tx_error = io_error(io_kind::connection_aborted, "stream stopped by peer (code " + std::to_string(code) + ")");
      s->writable.notify_all();
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
  self(user_data).credit_signal.notify_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) noexcept {
  // A wider send window lets waiting writers check their state again.
  if (auto s = self(user_data).stream(id)) s->writable.notify_all();
  return 0;
}

// GnuTLS asks this once the peer's certificates are in. The libp2p checks are
// the only guard: GnuTLS itself trusts any certificate here.
int verify_peer(gnutls_session_t session) noexcept {
  try {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = self(ref->user_data);
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) {
      c.verify_failure = "the peer must present exactly one certificate";
      return -1;
    }
    // The key taken from a valid certificate becomes remote_key, which both handshake callbacks
    // require.
    auto key = verify_libp2p_certificate({certs[0].data, certs[0].size});
    if (!key) {
      c.verify_failure = key.error();
      return -1;
    }
    c.remote_key = *key;
    return 0;
  } catch (...) {
    return -1;
  }
}

// Only a server receives the client's Initial, and only a client sends one or handles Retry. All
// other callbacks are shared.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  return cb;
}

}  // namespace

// client_hd is null for a client. For a server it is the header of the client's first Initial. The
// TLS session is set up before the ngtcp2 connection, which is given the session's handle at the
// end. Both connection IDs are registered only after every step has succeeded.
transport_result<void> connection_core::init(const ngtcp2_pkt_hd* client_hd) {
  auto fail = [](std::string what) { return unexpected(io_error(io_kind::other, std::move(what))); };

  gnutls_session_t session = nullptr;
  const unsigned flags = (is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session, flags) != 0) return fail("cannot make a TLS session");
  // The session is owned straight away, so every failure return below frees it.
  tls.reset(session);
  if (gnutls_priority_set_direct(session, tls_priority, nullptr) != 0 ||
      (is_server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                 : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, ep->credentials.get()) != 0)
    return fail("cannot configure the TLS session");
  gnutls_session_set_ptr(session, &conn_ref);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return fail("cannot set the ALPN protocol");
  // The server requires the client's certificate, so verify_peer runs on both sides.
  if (is_server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verify_peer);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = ns(quic_handshake_timeout);
  settings.max_tx_udp_payload_size = quic_max_udp_payload_bytes;
  settings.max_stream_window = quic_stream_receive_window_bytes;
  settings.max_window = quic_connection_receive_window_bytes;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = quic_stream_receive_window_bytes;
  params.initial_max_stream_data_bidi_remote = quic_stream_receive_window_bytes;
  // Unidirectional streams get no credit, which matches cb_stream_open ignoring them.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = quic_connection_receive_window_bytes;
  params.initial_max_streams_bidi = quic_max_remote_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(quic_idle_timeout);

  const auto callbacks = make_callbacks(is_server);
  const auto scid = random_cid(scid_bytes);
  auto p = path();
  ngtcp2_conn* raw = nullptr;
  int rv;
  if (is_server) {
    // The client's first destination ID is echoed in original_dcid, and the reset token is tied to
    // the server's new source ID.
    params.original_dcid = client_hd->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &scid) != 0)
      return fail("cannot make a stateless reset token");
    // The client's source ID becomes the server's destination ID.
    rv = ngtcp2_conn_server_new(&raw, &client_hd->scid, &scid, &p, client_hd->version, &callbacks, &settings,
                                &params, nullptr, this);
  } else {
    const auto dcid = random_cid(client_dcid_bytes);
    rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) return fail(std::string("cannot make the QUIC connection: ") + ngtcp2_strerror(rv));
  conn.reset(raw);
  ngtcp2_conn_set_tls_native_handle(raw, session);
  ngtcp2_conn_set_keep_alive_timeout(raw, ns(quic_keep_alive_interval));
  register_cid(scid);
  // Later Initials from the client still carry the destination ID it first chose, so that ID also
  // routes here.
  if (is_server) register_cid(client_hd->dcid);
  return {};
}

// ngtcp2 is given the packet's actual source as the path's remote address, while remote stays as
// it was. A successful read queues the connection once per batch, so run_due_writes answers many
// packets with one write_loop.
void connection_core::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (state == phase::closed) return;
  // from is const, and the ngtcp2 path needs a writable sockaddr pointer, so a copy is taken.
  udp::endpoint from_copy = from;
  ngtcp2_path p{{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                {reinterpret_cast<ngtcp2_sockaddr*>(from_copy.data()), static_cast<ngtcp2_socklen>(from_copy.size())},
                nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn.get(), &p, &pi, data, len, now_ts());
  if (rv != 0) {
    // The peer has sent CONNECTION_CLOSE, so the connection ends without sending anything back.
    if (rv == NGTCP2_ERR_DRAINING) {
      end(peer_close_text(conn.get()));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end("connection dropped");
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      const auto alert = ngtcp2_conn_get_tls_alert(conn.get());
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      std::string text = verify_failure.empty()
                             ? "TLS handshake failed (alert " + std::to_string(alert) + ")"
                             : "peer certificate refused: " + verify_failure;
      close_with(ccerr, std::move(text));
    } else {
      close_on_error(rv);
    }
    return;
  }
  if (!write_due) {
    write_due = true;
    ep->write_due.push_back(shared_from_this());
  }
}

// This collects the streams with pending data, then lets ngtcp2 build packets one at a time,
// offering the next stream's unsent bytes each time. NGTCP2_ERR_WRITE_MORE means the packet still
// has room, so the loop adds another stream's data to it. The loop stops when ngtcp2 has nothing
// more, or after the burst limit. Afterwards it sets the pacing time, wakes writers and arms the
// timer.
void connection_core::write_loop() {
  if (state == phase::closed || !conn) return;
  // Packets are built back to back and leave together: a run of full-sized
  // packets is one segmented send, ended by the first shorter one.
  std::array<std::uint8_t, max_segmented_send_bytes> buf;
  std::size_t batch_bytes = 0;
  std::size_t batch_packets = 0;
  std::size_t batch_segment = 0;  // the first packet's size, which the others match
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  // full is the path's current maximum payload. Every packet after the first in a batch must be
  // exactly this long to join the segmented send.
  const std::size_t full = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.get());
  // For example, a 12000-byte buffer with full at 1200 holds at most 10 packets, unless
  // max_segments_per_send is lower.
  const std::size_t max_batch_packets = std::min(max_segments_per_send, buf.size() / full);
  // A batch is sent with the first packet's size as the segment size. The counters reset, and the
  // next packet starts a new batch.
  auto flush = [&] {
    if (batch_bytes > 0) ep->send(batch_path.path, buf.data(), batch_bytes, batch_segment);
    batch_bytes = 0;
    batch_packets = 0;
  };
  const auto ts = now_ts();
  std::vector<std::shared_ptr<stream_core>> pending;
  // The snapshot holds shared pointers, so the streams stay alive even if callbacks inside ngtcp2
  // remove them from streams.
  for (auto& [id, s] : streams)
    if (s->has_pending_tx() && !s->tx_error && !s->quic_closed) pending.push_back(s);
  std::size_t next = 0;
  std::size_t packets = 0;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn.get());
  // For example, a send quantum of 12000 bytes with a 1200-byte payload allows 10 packets. A
  // quantum below one payload still allows 1.
  const std::size_t burst = std::clamp<std::size_t>(quantum / quic_max_udp_payload_bytes, 1, max_packets_per_burst);

  for (;;) {
    stream_core* s = nullptr;
    // Streams in the snapshot that have sent everything or failed since it was taken are skipped.
    while (next < pending.size()) {
      if (pending[next]->has_pending_tx() && !pending[next]->tx_error) {
        s = pending[next].get();
        break;
      }
      ++next;
    }
    std::array<ngtcp2_vec, max_vecs_per_packet> vecs{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      // The unsent bytes, from the chunk holding tx_sent onwards.
      std::uint64_t off = s->tx_base;
      for (auto& chunk : s->tx) {
        const std::uint64_t end = off + chunk.size();
        if (end > s->tx_sent) {
          // For example, a chunk at offset 100 with 50 bytes and tx_sent at 120 is skipped by 20,
          // which leaves a 30-byte vector.
          const std::size_t skip = s->tx_sent > off ? static_cast<std::size_t>(s->tx_sent - off) : 0;
          vecs[nvec].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vecs[nvec].len = chunk.size() - skip;
          if (++nvec == vecs.size()) break;
        }
        off = end;
      }
      // FIN goes with this call only if its vectors reach the last written byte, so FIN never goes
      // ahead of data.
      const bool all_in_vecs = off >= s->tx_end || nvec < vecs.size();
      if (s->fin_requested && all_in_vecs) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    // The first packet of a batch may be a path MTU probe, larger than the
    // path's current size; the ones after it must match the first.
    auto* dest = buf.data() + batch_bytes;
    const std::size_t room = batch_packets == 0 ? quic_max_udp_payload_bytes : full;
    const auto n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, dest, room, &datalen, flags, sid, vecs.data(),
                                             nvec, ts);
    // datalen is also set on NGTCP2_ERR_WRITE_MORE, so stream bytes placed in a packet that is
    // still open are counted here, before n is checked.
    if (s && datalen >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n < 0) {
      // The same packet stays open. next is not advanced, so the same stream is offered again if
      // it still has bytes, and is skipped otherwise.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;  // this stream waits for credit or is gone; try the others
        continue;
      }
      // Any other error is fatal, and the connection is closed with it.
      close_on_error(static_cast<int>(n));
      return;
    }
    // Zero means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (batch_packets > 0 && !ngtcp2_path_eq(&batch_path.path, &ps.path)) {
      // Another path (a path probe): what is queued goes first.
      flush();
      std::memmove(buf.data(), dest, len);
    }
    if (batch_packets == 0) {
      ngtcp2_path_copy(&batch_path.path, &ps.path);
      batch_segment = len;
    }
    batch_bytes += len;
    ++batch_packets;
    // A shorter packet ends a run of equal segments, and a full batch cannot grow, so either one
    // sends what is queued.
    if (len != full || batch_packets == max_batch_packets) flush();
    // Data left after the burst limit waits for a later write_loop call.
    if (++packets >= burst) break;
  }
  flush();
  // Pacing starts only once the handshake is done: before the first RTT
  // sample it would hold the client's last handshake flight back.
  if (state == phase::established) ngtcp2_conn_update_pkt_tx_time(conn.get(), ts);
  // Every stream that had pending data is woken, so a waiting do_write can check acks and errors
  // again.
  for (auto& s : pending) s->writable.notify_all();
  arm_timer();
}

void connection_core::arm_timer() {
  if (state == phase::closed || !conn) return;
  const auto expiry = ngtcp2_conn_get_expiry(conn.get());
  // The deadline moves with nearly every packet, and each timer update is a
  // system call. A timer armed for an earlier moment stays: on_expiry finds
  // nothing due yet and arms it again for the current deadline.
  if (expiry == UINT64_MAX || (armed_expiry != 0 && armed_expiry <= expiry)) return;
  armed_expiry = expiry;
  const auto now = now_ts();
  // expires_after cancels a wait that is still pending. That handler sees an error and returns,
  // leaving armed_expiry at the new value. A deadline already past waits zero. For example: armed
  // for 100, a new expiry of 150 is skipped; the timer fires at 100 and on_expiry re-arms for 150.
  timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // The handler holds the core, so the core outlives the wait. end cancels the wait.
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->armed_expiry = 0;  // nothing armed any more
    self->on_expiry();
  });
}

// The timer can fire before ngtcp2's current deadline, since the deadline may have moved later. In
// that case the timer is only re-armed.
void connection_core::on_expiry() {
  if (state == phase::closed || !conn) return;
  const auto now = now_ts();
  if (ngtcp2_conn_get_expiry(conn.get()) > now) {
    arm_timer();
    return;
  }
  // An idle or handshake timeout ends the connection without sending anything. Other errors close
  // it. Success runs write_loop, which sends whatever the expiry produced, such as retransmissions
  // or acks.
  const int rv = ngtcp2_conn_handle_expiry(conn.get(), now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("connection idle timeout");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end("handshake timed out");
  } else if (rv != 0) {
    close_on_error(rv);
  } else {
    write_loop();
  }
}

// At most one CONNECTION_CLOSE is sent, and none once ngtcp2 is closing or draining. The
// connection then ends either way, even if that packet could not be written.
void connection_core::close_with(const ngtcp2_connection_close_error& ccerr, std::string text) {
  if (state == phase::closed) return;
  if (conn && !ngtcp2_conn_is_in_closing_period(conn.get()) && !ngtcp2_conn_is_in_draining_period(conn.get())) {
    std::array<std::uint8_t, quic_max_udp_payload_bytes> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn.get(), &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    // The close packet goes out on its own, as a single segment.
    if (n > 0) ep->send(ps.path, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  end(std::move(text));
}

void connection_core::close_on_error(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The library error becomes a QUIC transport error code for the peer.
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr, std::string("QUIC error: ") + ngtcp2_strerror(liberr));
}

// A second call does nothing. Streams that had not already ended get the failure text in both
// directions, and every waiter wakes. The IDs are then removed from by_cid. The ngtcp2 connection
// is not freed here; it goes when the core itself is freed.
void connection_core::end(std::string text) {
  if (state == phase::closed) return;
  state = phase::closed;
  failure = std::move(text);
  timer.cancel();
  for (auto& [id, s] : streams) {
    // A stream that already got FIN keeps its clean end.
    if (!s->rx_fin && !s->rx_error) s->rx_error = failure;
    if (!s->tx_error) s->tx_error = io_error(io_kind::connection_aborted, failure);
    s->readable.notify_all();
    s->writable.notify_all();
    s->conn.reset();  // breaks the stream-connection cycle
  }
  streams.clear();
  inbound.clear();
  state_changed.notify_all();
  inbound_signal.notify_all();
  credit_signal.notify_all();
  // forget may also close the socket of a released endpoint.
  ep->forget(*this);
}

// This runs once the last user handle is gone. An established connection closes with application
// error 0; a handshaking one closes with the default close error.
void connection_core::release_user() {
  if (state == phase::closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (state == phase::established) ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_with(ccerr, "connection closed");
}

void connection_core::release_stream(const std::shared_ptr<stream_core>& s) {
  // The flag is set even when nothing more happens here. Later data callbacks then give credit
  // straight back, and cb_stream_close erases the stream.
  s->user_released = true;
  if (state == phase::closed || !conn) return;
  if (s->quic_closed) {
    // ngtcp2 has already freed this stream, so dropping the map entry and the back pointer frees
    // it here.
    streams.erase(s->id);
    s->conn.reset();
    return;
  }
  // A stream given up before it was finished is reset both ways; a finished
  // one keeps sending what is left, and the peer is told we read no more.
  if (!s->fin_requested) {
    ngtcp2_conn_shutdown_stream(conn.get(), s->id, 0);
  } else if (!s->rx_fin && !s->rx_error) {
    ngtcp2_conn_shutdown_stream_read(conn.get(), s->id, 0);
  }
  // What was received and never read goes back to the peer as credit.
  if (s->rx.size() > 0) {
    // Bytes received but never read would otherwise keep the peer's windows used up.
    consumed(*s, s->rx.size());
    s->rx.clear();
  }
  // write_loop sends the shutdown frames and window updates queued above.
  write_loop();
}

// A failed open or bind closes the socket again, so a later bind can reopen it. The buffer sizes
// are best effort. Success starts the receive loop.
transport_result<void> endpoint_core::bind(const udp::endpoint& local) {
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) {
    if (socket.is_open()) socket.close();
    return unexpected(io_error(io_kind::other, "cannot bind " + local.address().to_string() + ":" +
                                                   std::to_string(local.port()) + ": " + ec.message()));
  }
  socket.set_option(udp::socket::receive_buffer_size(socket_buffer_bytes), ec);
  socket.set_option(udp::socket::send_buffer_size(socket_buffer_bytes), ec);
  start_receive();
  return {};
}

// Only one async receive is pending at a time. After each datagram, drain_socket reads the rest of
// the queue and then calls this again.
void endpoint_core::start_receive() {
  if (receiving || !socket.is_open()) return;
  receiving = true;
  socket.async_receive_from(
      asio::buffer(rx_buf), rx_from, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->receiving = false;
        // Closing the socket aborts the pending receive, and the loop then stops without reporting
        // anything.
        if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
        if (ec) {
          // ICMP errors of earlier sends surface here on Linux; they are no
          // reason to stop receiving. Anything else ends the listener, and
          // its owner must learn so.
          if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
              ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
            self->start_receive();
            return;
          }
          // This error does not re-arm the receive, so the loop ends here along with the listener.
          self->fail_listener(ec.message());
          return;
        }
        self->on_datagram(self->rx_from, self->rx_buf.data(), n);
        self->drain_socket();
      });
}

// First, run_due_writes answers the datagram that came through Asio. Each full batch leads to
// another receive, up to max_datagrams_per_wake, which is 8 full batches. The async receive is
// then re-armed, so other strand work runs between wake-ups.
void endpoint_core::drain_socket() {
  // The first datagram of a wake-up came through Asio; what queued up behind
  // it is taken in batches, and each batch's replies go out before the next.
  if (!rx_batch) rx_batch = std::make_unique<udp_receiver>();
  std::size_t taken = 0;
  boost::system::error_code ec;
  for (;;) {
    // Replies to each batch go out before the next batch is read.
    run_due_writes();
    if (!socket.is_open() || taken >= max_datagrams_per_wake) break;
    const std::size_t n = rx_batch->receive(socket.native_handle(), ec);
    for (std::size_t i = 0; i < n && socket.is_open(); ++i) {
      const auto d = rx_batch->data(i);
      on_datagram(rx_batch->from(i), d.data(), d.size());
    }
    taken += n;
    // A short batch emptied the socket. An error ends the batch too: an ICMP
    // report of an earlier send is no reason to stop, and a socket that is
    // truly broken fails the next Asio receive as well.
    if (n < udp_receiver::slots) {
      run_due_writes();
      break;
    }
  }
  start_receive();
}

void endpoint_core::run_due_writes() {
  // The list is moved out first, so connections queued by the writes below go into a fresh list
  // rather than the one being walked. clear() leaves the moved-from vector definitely empty.
  auto due = std::move(write_due);
  write_due.clear();
  for (auto& c : due) {
    // The flag is cleared before the write, so a later packet queues the connection again.
    c->write_due = false;
    c->write_loop();
  }
}

// Events are pushed only for a listening endpoint. Its owner then gets an error followed by
// closed. The socket closes either way, and later sends are dropped.
void endpoint_core::fail_listener(const std::string& text) {
  if (listening) {
    listener_event error;
    error.what = listener_event::kind::error;
    error.error_text = text;
    push_event(std::move(error));
    listener_event closed;
    closed.what = listener_event::kind::closed;
    closed.error_text = text;
    push_event(std::move(closed));
  }
  listening = false;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Packets go by destination ID to a known connection. With no match, a listening endpoint accepts
// an Initial as a new server connection. A packet that is not QUIC v1, or that ngtcp2_accept
// refuses, is dropped.
void endpoint_core::on_datagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t n) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, scid_bytes);
  if (rv != 0) return;  // not QUIC v1, or unparsable: drop
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // keeps it alive through the call
    c->on_packet(from, data, n);
    return;
  }
  if (!listening) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = std::make_shared<connection_core>(shared_from_this(), true, from);
  // forget is given the connection that failed init, even though that init registers IDs only on
  // success.
  if (!c->init(&hd)) {
    forget(*c);
    return;
  }
  // The ref is made before the first packet is read. If that packet ends the connection, dropping
  // the ref posts release_user, which then finds it closed.
  auto ref = std::make_shared<connection_ref>(c);
  c->on_packet(from, data, n);
  // Only a connection still alive after its first packet is reported. An incoming connection that
  // nobody takes is dropped with the events in release.
  if (c->state == connection_core::phase::closed) return;
  listener_event e;
  e.what = listener_event::kind::incoming;
  e.connection.emplace(std::move(ref));
  push_event(std::move(e));
}

void endpoint_core::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                         std::size_t segment_bytes) {
  if (!socket.is_open()) return;
  udp::endpoint to;
  // The remote address is copied from the ngtcp2 path, so a reply follows the path ngtcp2 chose.
  std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
  to.resize(path.remote.addrlen);
  // A datagram the kernel will not take is lost like any other; QUIC recovers.
  tx.send(socket.native_handle(), to, {data, len}, segment_bytes);
}

// Only map entries that still name this connection are removed.
void endpoint_core::forget(connection_core& c) {
  for (auto& key : c.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  maybe_close_socket();
}

// Once released, the socket stays open while any connection is still listed in by_cid, so those
// connections can go on using it.
void endpoint_core::maybe_close_socket() {
  if (released && by_cid.empty() && socket.is_open()) {
    boost::system::error_code ec;
    socket.close(ec);
  }
}

namespace {

// Every address of every interface that is up, of the family of `any`.
std::vector<asio::ip::address> interface_addresses(const asio::ip::address& any) {
  // An interface with no address, or one that is down, is skipped. A getifaddrs failure gives an
  // empty list. IPv6 addresses keep their scope ID.
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (any.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The kernel gives IPv4 addresses in network byte order, and address_v4 takes a host-order
      // integer.
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (any.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.push_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

// Coroutines that run on the endpoint's strand. Plain functions taking their
// state by value: lambda coroutines handed to co_spawn are unsafe with the
// compiler we build with.

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> wait_established(
    std::shared_ptr<connection_ref> ref, steady_deadline until) {
  // The quic_connection is built on the same ref, so the connection stays wanted for as long as
  // the caller holds it.
  auto& c = *ref->core;
  for (;;) {
    if (c.state == connection_core::phase::established) co_return std::make_shared<quic_connection>(ref);
    if (c.state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::other, c.failure));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    co_await c.state_changed.wait(c.ep->strand, until);
  }
}

// The first dial binds a wildcard address of the remote's family on a port the kernel picks. Later
// dials must use that same family.
asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> dial_on_strand(
    std::shared_ptr<endpoint_core> ep, udp::endpoint remote, steady_deadline until) {
  if (ep->released) co_return unexpected(io_error(io_kind::not_connected, "transport released"));
  if (!ep->socket.is_open()) {
    auto bound = ep->bind(udp::endpoint(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                  : asio::ip::address(asio::ip::address_v6::any()),
                                        0));
    if (!bound) co_return unexpected(bound.error());
  } else if (ep->socket.local_endpoint().protocol() != remote.protocol()) {
    co_return unexpected(io_error(io_kind::other, "the transport's socket is of another IP version"));
  }
  auto c = std::make_shared<connection_core>(ep, false, remote);
  if (auto ok = c->init(nullptr); !ok) {
    ep->forget(*c);
    co_return unexpected(ok.error());
  }
  // The ref exists before the first send. A failed or timed-out dial drops it, and that closes the
  // connection.
  auto ref = std::make_shared<connection_ref>(c);
  // write_loop sends the client's first Initial.
  c->write_loop();
  co_return co_await wait_established(std::move(ref), until);
}

// Queued events come out before closed, even after release. A released endpoint with an empty
// queue returns closed on every call. The wait has no deadline.
asio::awaitable<listener_event> next_event_on_strand(std::shared_ptr<endpoint_core> ep) {
  for (;;) {
    if (!ep->events.empty()) {
      auto e = std::move(ep->events.front());
      ep->events.pop_front();
      co_return e;
    }
    if (ep->released) co_return listener_event{listener_event::kind::closed, {}, std::nullopt, {}};
    co_await ep->events_signal.wait(ep->strand, clock::time_point::max());
  }
}

class quic_stream final : public peer_stream {
 public:
  quic_stream(std::shared_ptr<stream_core> s, std::shared_ptr<connection_ref> ref)
      : s_(std::move(s)), ref_(std::move(ref)) {}

  // The stream may already have lost its connection. If conn was reset by end, only the flag is
  // set. The moved ref is destroyed inside the task, so its own release is posted from the strand.
  ~quic_stream() override {
    auto& strand = ref_->core->ep->strand;
    asio::post(strand, [s = std::move(s_), ref = std::move(ref_)] {
      if (auto c = s->conn) c->release_stream(s);
      else s->user_released = true;
    });
  }

  asio::awaitable<transport_result<std::vector<std::byte>>> read(std::size_t max_bytes,
                                                                 steady_deadline until) override {
    // do_read is passed the core itself, so the connection stays alive until the operation
    // finishes.
    auto op = do_read(s_, ref_->core, max_bytes, until);
    co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<transport_result<void>> write(std::vector<std::byte> bytes, steady_deadline until) override {
    auto op = do_write(s_, ref_->core, std::move(bytes), until);
    co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<transport_result<void>> finish() override {
    auto op = do_finish(s_, ref_->core);
    co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
  }

 private:
  // The order is buffered bytes, then FIN, then error, then deadline, so everything received is
  // read before an end or failure shows. Taking bytes returns their credit, and write_loop sends
  // the window update.
  static asio::awaitable<transport_result<std::vector<std::byte>>> do_read(std::shared_ptr<stream_core> s,
                                                                           std::shared_ptr<connection_core> c,
                                                                           std::size_t max, steady_deadline until) {
    for (;;) {
      if (s->rx.size() > 0) {
        auto out = s->rx.take(max);
        c->consumed(*s, out.size());
        c->write_loop();
        co_return out;
      }
      if (s->rx_fin) co_return std::vector<std::byte>{};
      if (s->rx_error) co_return unexpected(io_error(io_kind::connection_aborted, *s->rx_error));
      if (clock::now() >= until) co_return unexpected(timeout_error());
      co_await s->readable.wait(c->ep->strand, until);
    }
  }

  // An empty write succeeds and does nothing. Otherwise the chunk is queued and sent through
  // write_loop. The call then waits only while unacknowledged bytes exceed
  // quic_stream_send_buffer_bytes. A timeout at that point leaves the chunk queued.
  static asio::awaitable<transport_result<void>> do_write(std::shared_ptr<stream_core> s,
                                                          std::shared_ptr<connection_core> c,
                                                          std::vector<std::byte> bytes, steady_deadline until) {
    if (s->tx_error) co_return unexpected(*s->tx_error);
    if (s->fin_requested) co_return unexpected(io_error(io_kind::not_connected, "stream is finished"));
    if (bytes.empty()) co_return transport_result<void>{};
    s->tx_end += bytes.size();
    s->tx.push_back(std::move(bytes));
    c->write_loop();
    while (s->tx_end - s->tx_acked > quic_stream_send_buffer_bytes) {
      if (s->tx_error) co_return unexpected(*s->tx_error);
      if (clock::now() >= until) co_return unexpected(timeout_error());
      co_await s->writable.wait(c->ep->strand, until);
    }
    co_return transport_result<void>{};
  }

  // A repeated call succeeds and does nothing. FIN follows the queued bytes, and the call does not
  // wait for it to be acknowledged.
  static asio::awaitable<transport_result<void>> do_finish(std::shared_ptr<stream_core> s,
                                                           std::shared_ptr<connection_core> c) {
    if (s->fin_requested) co_return transport_result<void>{};
    if (s->tx_error) co_return unexpected(*s->tx_error);
    s->fin_requested = true;
    c->write_loop();
    co_return transport_result<void>{};
  }

  std::shared_ptr<stream_core> s_;
  std::shared_ptr<connection_ref> ref_;
};

// If the peer's stream limit is used up, the call waits on credit_signal until the limit is
// raised, the connection ends or the deadline passes. Any other ngtcp2 error ends the call.
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_on_strand(std::shared_ptr<connection_ref> ref,
                                                                               steady_deadline until) {
  auto c = ref->core;
  for (;;) {
    if (c->state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::not_connected, c->failure));
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c->conn.get(), &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<stream_core>(c, id);
      c->streams[id] = s;
      co_return std::unique_ptr<peer_stream>(std::make_unique<quic_stream>(std::move(s), ref));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return unexpected(io_error(io_kind::other, ngtcp2_strerror(rv)));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    co_await c->credit_signal.wait(c->ep->strand, until);
  }
}

// Queued streams are handed out even after the connection has closed. The error comes only once
// the queue is empty.
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_on_strand(std::shared_ptr<connection_ref> ref,
                                                                                 steady_deadline until) {
  auto c = ref->core;
  for (;;) {
    if (!c->inbound.empty()) {
      auto s = std::move(c->inbound.front());
      c->inbound.pop_front();
      co_return std::unique_ptr<peer_stream>(std::make_unique<quic_stream>(std::move(s), ref));
    }
    if (c->state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::not_connected, c->failure));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    co_await c->inbound_signal.wait(c->ep->strand, until);
  }
}

}  // namespace
}  // namespace detail

// ---- public handles ----

quic_connection::quic_connection(std::shared_ptr<detail::connection_ref> ref) : ref_(std::move(ref)) {}
quic_connection::~quic_connection() = default;

// The optional is always set here: a quic_connection is made only once the connection is
// established, and both handshake callbacks establish only with a remote_key.
const ed25519_public_key& quic_connection::remote_identity_key() const noexcept { return *ref_->core->remote_key; }

// For a dial this is the address dialled. For an accepted connection it is the source of its first
// packet.
asio::ip::udp::endpoint quic_connection::remote_endpoint() const { return ref_->core->remote; }

asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> quic_connection::open_stream(steady_deadline until) {
  auto op = detail::open_on_strand(ref_, until);
  co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> quic_connection::accept_stream(
    steady_deadline until) {
  auto op = detail::accept_on_strand(ref_, until);
  co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
}

pending_connection::pending_connection(std::shared_ptr<detail::connection_ref> ref) : ref_(std::move(ref)) {}
pending_connection::pending_connection(pending_connection&&) noexcept = default;
pending_connection& pending_connection::operator=(pending_connection&&) noexcept = default;
pending_connection::~pending_connection() = default;

// This waits for the handshake. Dropping a pending_connection without completing it drops its ref,
// and that closes the connection.
asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> pending_connection::complete(
    steady_deadline until) {
  auto op = detail::wait_established(ref_, until);
  co_return co_await asio::co_spawn(ref_->core->ep->strand, std::move(op), asio::use_awaitable);
}

// Moved quic_transport objects share this handle, so the endpoint is released once, when the last
// one goes.
struct quic_transport::handle {
  explicit handle(std::shared_ptr<detail::endpoint_core> c) : core(std::move(c)) {}
  ~handle() {
    auto& strand = core->strand;
    // The core is moved into the task, so the endpoint lives until release runs on the strand.
    asio::post(strand, [c = std::move(core)] { c->release(); });
  }
  std::shared_ptr<detail::endpoint_core> core;
};

quic_transport::quic_transport(std::shared_ptr<detail::endpoint_core> core)
    : handle_(std::make_shared<handle>(std::move(core))) {}
quic_transport::quic_transport(quic_transport&&) noexcept = default;
quic_transport& quic_transport::operator=(quic_transport&&) noexcept = default;
quic_transport::~quic_transport() = default;

// The socket stays unbound until listen or the first dial. A credentials failure returns before
// any transport handle exists.
transport_result<quic_transport> quic_transport::create(asio::any_io_executor ex, const identity::key_pair& identity) {
  auto core = std::make_shared<detail::endpoint_core>(std::move(ex), identity);
  auto pem = detail::make_libp2p_certificate(identity);
  if (!pem) return unexpected(io_error(io_kind::other, pem.error()));
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0)
    return unexpected(io_error(io_kind::other, "cannot make TLS credentials"));
  core->credentials.reset(cred);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(pem->certificate.data()),
                      static_cast<unsigned>(pem->certificate.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(pem->private_key.data()),
                     static_cast<unsigned>(pem->private_key.size())};
  if (gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM) != 0)
    return unexpected(io_error(io_kind::other, "cannot load the TLS certificate"));
  return quic_transport(std::move(core));
}

const ed25519_public_key& quic_transport::identity_key() const noexcept { return handle_->core->identity_key; }

transport_result<void> quic_transport::listen(const asio::ip::udp::endpoint& local) {
  // Runs before the transport is shared with any other task; the strand has
  // no work for this endpoint yet.
  auto& ep = *handle_->core;
  // A transport already bound, for example by an earlier dial, cannot listen.
  if (ep.socket.is_open()) return unexpected(io_error(io_kind::other, "the transport is already bound"));
  if (auto ok = ep.bind(local); !ok) return ok;
  ep.listening = true;
  // The port is read back from the socket, so binding port 0 reports the port the kernel chose.
  const auto port = ep.socket.local_endpoint().port();
  std::vector<asio::ip::address> addrs;
  if (local.address().is_unspecified()) addrs = detail::interface_addresses(local.address());
  else addrs.push_back(local.address());
  for (const auto& a : addrs) {
    listener_event e;
    e.what = listener_event::kind::new_listen_address;
    e.address = quic_multiaddr_text(asio::ip::udp::endpoint(a, port));
    // The events are queued without a signal, since nothing can be waiting yet.
    ep.events.push_back(std::move(e));
  }
  return {};
}

asio::awaitable<listener_event> quic_transport::next_listener_event() {
  auto op = detail::next_event_on_strand(handle_->core);
  co_return co_await asio::co_spawn(handle_->core->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> quic_transport::dial(
    asio::ip::udp::endpoint remote, steady_deadline until) {
  auto op = detail::dial_on_strand(handle_->core, remote, until);
  co_return co_await asio::co_spawn(handle_->core->strand, std::move(op), asio::use_awaitable);
}

void quic_transport::close() {
  // This posts the same release as the handle's destructor. The handle keeps the core, so a later
  // close or destruction runs release again.
  asio::post(handle_->core->strand, [c = handle_->core] { c->release(); });
}

std::optional<asio::ip::udp::endpoint> quic_transport::local_endpoint() const {
  boost::system::error_code ec;
  // This reads the socket directly, off the strand. It returns nullopt while the socket is
  // unbound.
  auto ep = handle_->core->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace cvn::transport
