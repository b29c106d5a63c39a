// One QUIC connection of the core: the ngtcp2 connection with its settings,
// packets in and out (the one write loop), its timer, closing, and the
// public connection handles. Everything runs on the endpoint's strand.

#include <openssl/rand.h>

#include <algorithm>

#include "quic_core.hpp"

namespace cvn::transport::detail {

bool random_bytes(std::uint8_t* dest, std::size_t len) noexcept {
  // RAND_bytes returns 1 only on success; the length is narrowed to int, so callers pass short
  // buffers such as connection ids.
  return RAND_bytes(dest, static_cast<int>(len)) == 1;
}

std::optional<ngtcp2_cid> random_cid(std::size_t len) noexcept {
  ngtcp2_cid cid{};
  // The length is set before the bytes are filled, so a cid has the size that was asked for; on
  // failure no cid is returned.
  cid.datalen = len;
  if (!random_bytes(cid.data, len)) return std::nullopt;
  return cid;
}

namespace {

// The most unsent chunks of one stream offered to a single ngtcp2 write call.
constexpr std::size_t max_vecs_per_packet = 16;
// Upper bound on the packets that one write_loop run builds, whatever the send quantum allows.
constexpr std::size_t max_packets_per_burst = 64;
constexpr std::string_view random_failure_text = "the system's random source failed";

std::string hex_code(std::uint64_t v) {
  char buf[32];
  // The cast makes the value match %llx on every platform.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The text of a CONNECTION_CLOSE the peer sent.
std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  // ngtcp2 reports the error that the peer's CONNECTION_CLOSE carried, together with its type.
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string text = "connection closed by peer: ";
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      // Transport codes from the crypto error base through base plus 0xff carry a TLS alert in
      // their low byte: base plus 42 is shown as "TLS alert 42".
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
  // The peer's reason phrase is added only when it has both a length and bytes.
  if (ccerr.reasonlen > 0 && ccerr.reason)
    text += " (" + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) + ")";
  return text;
}

// ngtcp2's connection callbacks. They run inside ngtcp2 calls on the
// endpoint's strand; none lets an exception escape into C.
connection_core& self(void* user_data) { return *static_cast<connection_core*>(user_data); }

// ngtcp2 cannot be told that randomness failed, so the connection is marked:
// nothing built from here on leaves, and the connection ends at once after
// the ngtcp2 call that asked.
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) noexcept {
  if (random_bytes(dest, len)) return;
  // The buffer is zeroed so ngtcp2 never uses uninitialised memory; the zeros never leave, because
  // the flag set next keeps write_loop and close_with from sending and ends the connection.
  std::memset(dest, 0, len);
  // The rand context carries the connection that init placed in its settings; without it the
  // failure cannot be marked.
  if (ctx && ctx->native_handle) static_cast<connection_core*>(ctx->native_handle)->random_failed = true;
}

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) noexcept {
  try {
    auto& c = self(user_data);
    // Each new cid is random; failing here fails the ngtcp2 call instead of issuing a cid built
    // from bad randomness.
    auto fresh = random_cid(cidlen);
    if (!fresh) return NGTCP2_ERR_CALLBACK_FAILURE;
    *cid = *fresh;
    // The stateless reset token is derived from the endpoint's secret and the new cid, so the
    // endpoint can derive the same token for this cid again.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // Registering adds the cid to the endpoint's routing map, so packets addressed to it reach
    // this connection.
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
    // The entry is erased only when it still points at this connection, so an entry held by
    // another connection under the same key stays.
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
    // The server's handshake is complete only with a remote key from the client's certificate;
    // without one the handshake fails.
    if (!c.remote_key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.set_established();
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) noexcept {
  auto& c = self(user_data);
  if (!c.is_server) {
    // The client becomes established only on confirmation, and only with the server's key.
    if (!c.remote_key) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.set_established();
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // Only the server takes a client's Initial packets; only the client sends Initial packets and
  // handles Retry.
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
  // The stream callbacks are added after the rest.
  set_stream_callbacks(cb);
  return cb;
}

}  // namespace

connection_core::connection_core(endpoint_core& e, bool server, const udp::endpoint& remote_ep)
    : ep(&e), is_server(server), timer(e.strand), remote(remote_ep) {
  // The local address is read from the endpoint's socket and used as the local side of each packet
  // path.
  local = ep->socket.local_endpoint();
  // ngtcp2's crypto helpers find the ngtcp2 connection through this reference, which always points
  // at the current conn.
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) -> ngtcp2_conn* {
    return static_cast<connection_core*>(r->user_data)->conn.get();
  };
  conn_ref.user_data = this;
}

std::shared_ptr<connection_ref> connection_ref::make(std::shared_ptr<endpoint_core> e,
                                                     std::shared_ptr<connection_core> c) {
  auto ref = std::make_shared<connection_ref>(std::move(e), c);
  // The core gets a back reference, later read with lock(), so it can give out stream handles
  // while a connection handle exists.
  c->user = ref;
  return ref;
}

connection_ref::~connection_ref() {
  // The strand is fetched before ep is moved; the lambda then holds ep, which keeps the strand
  // alive until the posted release runs.
  auto& strand = ep->strand;
  // The release is posted because the last handle may be dropped on any thread, while the core is
  // touched only on the strand.
  asio::post(strand, [e = std::move(ep), c = std::move(core)] { c->release_user(); });
}

void connection_core::register_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  cids.push_back(key);
  // The endpoint's map holds shared pointers, so the connection stays alive as long as any of its
  // cids are routed.
  ep->by_cid[key] = shared_from_this();
}

transport_result<void> connection_core::init(const ngtcp2_pkt_hd* client_hd) {
  auto fail = [](std::string what) { return unexpected(io_error(io_kind::other, std::move(what))); };

  // The TLS session must exist before the connection, so its native handle can be set on the
  // ngtcp2 connection.
  if (auto ok = make_tls_session(*this); !ok) return ok;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = ns(quic_handshake_timeout);
  settings.max_tx_udp_payload_size = quic_max_udp_payload_bytes;
  settings.max_stream_window = quic_stream_receive_window_bytes;
  settings.max_window = quic_connection_receive_window_bytes;
  // Lets cb_rand find this connection and mark a failure of the random source.
  settings.rand_ctx.native_handle = this;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = quic_stream_receive_window_bytes;
  params.initial_max_stream_data_bidi_remote = quic_stream_receive_window_bytes;
  // Unidirectional streams are never allowed from the peer: no stream limit and no stream credit.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = quic_connection_receive_window_bytes;
  params.initial_max_streams_bidi = quic_max_remote_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(quic_idle_timeout);

  const auto callbacks = make_callbacks(is_server);
  const auto scid = random_cid(scid_bytes);
  if (!scid) return fail(std::string(random_failure_text));
  auto p = path();
  ngtcp2_conn* raw = nullptr;
  int rv;
  if (is_server) {
    // A server echoes the dcid the client chose and gives a reset token for its own scid, derived
    // from the endpoint's secret.
    params.original_dcid = client_hd->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret.data(),
                                                     ep->reset_secret.size(), &*scid) != 0)
      return fail("cannot make a stateless reset token");
    rv = ngtcp2_conn_server_new(&raw, &client_hd->scid, &*scid, &p, client_hd->version, &callbacks, &settings,
                                &params, nullptr, this);
  } else {
    const auto dcid = random_cid(client_dcid_bytes);
    if (!dcid) return fail(std::string(random_failure_text));
    rv = ngtcp2_conn_client_new(&raw, &*dcid, &*scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, this);
  }
  if (rv != 0) return fail(std::string("cannot make the QUIC connection: ") + ngtcp2_strerror(rv));
  conn.reset(raw);
  // Checked after creation because ngtcp2 may ask cb_rand for randomness while making the
  // connection.
  if (random_failed) return fail(std::string(random_failure_text));
  ngtcp2_conn_set_tls_native_handle(raw, tls.get());
  ngtcp2_conn_set_keep_alive_timeout(raw, ns(quic_keep_alive_interval));
  register_cid(*scid);
  // The server also routes the dcid from the client's first packet, so the client's next packets,
  // sent before it learns the server's cid, still arrive.
  if (is_server) register_cid(client_hd->dcid);
  return {};
}

bool connection_core::end_if_random_failed() {
  // A connection already closed is not ended a second time.
  if (!random_failed || state == phase::closed) return false;
  end(std::string(random_failure_text));
  return true;
}

void connection_core::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (state == phase::closed) return;
  // A copy, because the ngtcp2 path takes non-const address pointers.
  udp::endpoint from_copy = from;
  ngtcp2_path p{{reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                {reinterpret_cast<ngtcp2_sockaddr*>(from_copy.data()), static_cast<ngtcp2_socklen>(from_copy.size())},
                nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn.get(), &p, &pi, data, len, now_ts());
  // The random check comes before the result, so a failure during this read ends the connection
  // even when the read succeeded.
  if (end_if_random_failed()) return;
  if (rv != 0) {
    // Draining means the peer closed the connection, and its close text becomes the failure.
    if (rv == NGTCP2_ERR_DRAINING) {
      end(peer_close_text(conn.get()));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end("connection dropped");
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      const auto alert = ngtcp2_conn_get_tls_alert(conn.get());
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      // A certificate that our verification refused gives its own reason; otherwise the text names
      // the TLS alert.
      std::string text = verify_failure.empty() ? "TLS handshake failed (alert " + std::to_string(alert) + ")"
                                                : "peer certificate refused: " + verify_failure;
      close_with(ccerr, std::move(text));
    } else {
      close_on_error(rv);
    }
    return;
  }
  // A connection is queued for writing at most once until the endpoint runs its write loop; the
  // write_due flag guards against duplicates.
  if (!write_due) {
    write_due = true;
    ep->write_due.push_back(shared_from_this());
  }
}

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
  const std::size_t full = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn.get());
  // The batch is capped by the segment limit and by how many full packets fit into the buffer:
  // with a 1200-byte path size and a 12000-byte buffer, at most ten.
  const std::size_t max_batch_packets = std::min(max_segments_per_send, buf.size() / full);
  auto flush = [&] {
    // Packets built after the random source failed never leave.
    if (batch_bytes > 0 && !random_failed) ep->send(batch_path.path, buf.data(), batch_bytes, batch_segment);
    batch_bytes = 0;
    batch_packets = 0;
  };
  const auto ts = now_ts();
  std::vector<std::shared_ptr<stream_core>> pending;
  // A snapshot of the streams with data to send; taking it before the loop keeps writes safe while
  // a stream callback changes the map.
  for (auto& [id, s] : streams)
    if (s->has_pending_tx() && !s->tx_error && !s->quic_closed) pending.push_back(s);
  std::size_t next = 0;
  std::size_t packets = 0;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn.get());
  const std::size_t burst = std::clamp<std::size_t>(quantum / quic_max_udp_payload_bytes, 1, max_packets_per_burst);

  for (;;) {
    stream_core* s = nullptr;
    while (next < pending.size()) {
      // Streams that emptied or failed since the snapshot are passed over.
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
      // MORE lets ngtcp2 fill the packet with further frames and answer WRITE_MORE instead of
      // closing the packet.
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      // The unsent bytes, from the chunk holding tx_sent onwards.
      std::uint64_t off = s->tx_base;
      for (auto& chunk : s->tx) {
        const std::uint64_t end = off + chunk.size();
        if (end > s->tx_sent) {
          const std::size_t skip = s->tx_sent > off ? static_cast<std::size_t>(s->tx_sent - off) : 0;
          vecs[nvec].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vecs[nvec].len = chunk.size() - skip;
          if (++nvec == vecs.size()) break;
        }
        off = end;
      }
      // FIN is asked for only when the vectors reach the end of the queued data, so the stream is
      // never finished with bytes still left out.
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
    // Only the first packet of a batch may take the largest payload; later ones are limited to the
    // path size so every segment matches.
    const std::size_t room = batch_packets == 0 ? quic_max_udp_payload_bytes : full;
    const auto n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, dest, room, &datalen, flags, sid, vecs.data(),
                                             nvec, ts);
    if (random_failed) break;
    // datalen counts the stream bytes put into the packet, and it is set even when n is
    // WRITE_MORE, so it is counted before n is checked.
    if (s && datalen >= 0) {
      s->tx_sent += static_cast<std::uint64_t>(datalen);
      // The FIN counts as sent only when it was requested and every queued byte was accepted.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n < 0) {
      // The packet is still open; the loop builds the next frames into the same packet.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;  // this stream waits for credit or is gone; try the others
        continue;
      }
      close_on_error(static_cast<int>(n));
      return;
    }
    // Zero means ngtcp2 has nothing more to send now.
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (batch_packets > 0 && !ngtcp2_path_eq(&batch_path.path, &ps.path)) {
      // Another path (a path probe): what is queued goes first.
      flush();
      // The new packet was built behind the queued ones; after the flush it moves to the buffer's
      // start, and the branch below opens a new batch for its path.
      std::memmove(buf.data(), dest, len);
    }
    if (batch_packets == 0) {
      ngtcp2_path_copy(&batch_path.path, &ps.path);
      batch_segment = len;
    }
    batch_bytes += len;
    ++batch_packets;
    // A packet shorter than the path size ends a segmented send, since only the last segment may
    // be short; a full batch is sent as well.
    if (len != full || batch_packets == max_batch_packets) flush();
    // The burst is the send quantum in packets, between one and the cap: a quantum of ten
    // maximum-sized payloads allows ten packets.
    if (++packets >= burst) break;
  }
  flush();
  if (end_if_random_failed()) return;
  // Pacing starts only once the handshake is done: before the first RTT
  // sample it would hold the client's last handshake flight back.
  if (state == phase::established) ngtcp2_conn_update_pkt_tx_time(conn.get(), ts);
  // Each stream in the snapshot is woken, so writers that wait for tx space look again.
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
  // An expiry already passed arms the timer for zero, so it fires at once.
  timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // Setting a new expiry cancels the pending wait, and that handler returns here without
    // clearing armed_expiry, which the newer wait now owns.
    if (ec) return;
    self->armed_expiry = 0;  // nothing armed any more
    self->on_expiry();
  });
}

void connection_core::on_expiry() {
  if (state == phase::closed || !conn) return;
  const auto now = now_ts();
  // The timer fired before ngtcp2's current deadline, so it is only rearmed.
  if (ngtcp2_conn_get_expiry(conn.get()) > now) {
    arm_timer();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn.get(), now);
  if (end_if_random_failed()) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("connection idle timeout");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end("handshake timed out");
  } else if (rv != 0) {
    close_on_error(rv);
  } else {
    // Handling the expiry may leave packets to send, such as retransmissions or probes.
    write_loop();
  }
}

void connection_core::close_with(const ngtcp2_connection_close_error& ccerr, std::string text) {
  if (state == phase::closed) return;
  // A CONNECTION_CLOSE is written only when ngtcp2 is not already closing or draining and
  // randomness has not failed.
  if (conn && !random_failed && !ngtcp2_conn_is_in_closing_period(conn.get()) &&
      !ngtcp2_conn_is_in_draining_period(conn.get())) {
    std::array<std::uint8_t, quic_max_udp_payload_bytes> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn.get(), &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    // The close is one packet, so its segment size is its whole length.
    if (n > 0 && !random_failed) ep->send(ps.path, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  end(std::move(text));
}

void connection_core::close_on_error(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr, std::string("QUIC error: ") + ngtcp2_strerror(liberr));
}

void connection_core::end(std::string text) {
  // end runs at most once; later failures keep the first failure text.
  if (state == phase::closed) return;
  state = phase::closed;
  failure = std::move(text);
  timer.cancel();
  for (auto& [id, s] : streams) {
    // Streams that have not finished reading get the failure text; those that saw the peer's FIN
    // keep that end.
    if (!s->rx_fin && !s->rx_error) s->rx_error = failure;
    if (!s->tx_error) s->tx_error = io_error(io_kind::connection_aborted, failure);
    // Every waiter on streams, state, inbound streams or credit is woken so it sees the closed
    // state.
    s->readable.notify_all();
    s->writable.notify_all();
  }
  streams.clear();
  inbound.clear();
  state_changed.notify_all();
  inbound_signal.notify_all();
  credit_signal.notify_all();
  // The endpoint drops its routes to this connection here, after the streams were released.
  ep->forget(*this);
  // Nothing calls into ngtcp2 or GnuTLS for a closed connection; a handle
  // that outlives it keeps only this small record.
  conn.reset();
  tls.reset();
}

void connection_core::release_user() {
  if (state == phase::closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // An established connection closes with application error 0; before that the close keeps the
  // default error.
  if (state == phase::established) ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  close_with(ccerr, "connection closed");
}

void connection_core::release_stream(const std::shared_ptr<stream_core>& s) {
  s->user_released = true;
  // The flag is set first, so even on a closed connection the stream counts as released.
  if (state == phase::closed || !conn) return;
  // A stream that QUIC already closed is only dropped from the map.
  if (s->quic_closed) {
    streams.erase(s->id);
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
    consumed(*s, s->rx.size());
    s->rx.clear();
  }
  // Writing at once sends the reset, the stop sending or the freed credit.
  write_loop();
}

void connection_core::stop_accepting(stream_handler refuse_with) {
  if (accepting_stopped) return;
  accepting_stopped = true;
  refuse = std::move(refuse_with);
  inbound_signal.notify_all();
  // Streams the peer opened that nobody took are refused.
  auto untaken = std::move(inbound);
  inbound.clear();
  for (auto& s : untaken) refuse_stream(s);
}

void connection_core::refuse_stream(const std::shared_ptr<stream_core>& s) {
  auto ref = user.lock();
  // A refusal needs the handler, a live connection handle to give the stream handle, and a
  // connection that is still open; otherwise the stream is just released.
  if (refuse && ref && state != phase::closed) {
    refuse(make_stream_handle(s, std::move(ref)));
    return;
  }
  release_stream(s);
}

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> wait_established(
    std::shared_ptr<connection_ref> ref, steady_deadline until) {
  auto& c = *ref->core;
  for (;;) {
    // The state is checked before each wait, so a connection that changed state before this call
    // returns without waiting.
    if (c.state == connection_core::phase::established) co_return std::make_shared<quic_connection>(ref);
    if (c.state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::other, c.failure));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    // The wait ends at the deadline at the latest, and the loop then returns a timeout.
    co_await c.state_changed.wait(ref->ep->strand, until);
  }
}

}  // namespace cvn::transport::detail

namespace cvn::transport {

quic_connection::quic_connection(std::shared_ptr<detail::connection_ref> ref) : ref_(std::move(ref)) {}
quic_connection::~quic_connection() = default;

// remote_key is always present here: both handshake callbacks refuse to establish a connection
// without it.
const ed25519_public_key& quic_connection::remote_identity_key() const noexcept { return *ref_->core->remote_key; }

asio::ip::udp::endpoint quic_connection::remote_endpoint() const { return ref_->core->remote; }

asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> quic_connection::open_stream(steady_deadline until) {
  auto op = detail::open_on_strand(ref_, until);
  // The operation runs on the endpoint's strand, because the core is touched only there.
  co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
}

asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> quic_connection::accept_stream(
    steady_deadline until) {
  auto op = detail::accept_on_strand(ref_, until);
  co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
}

void quic_connection::stop_accepting(stream_handler refuse) {
  // Posted, because the core may be changed only on the strand; the copied ref keeps the
  // connection alive until the task runs.
  asio::post(ref_->ep->strand, [ref = ref_, r = std::move(refuse)]() mutable { ref->core->stop_accepting(std::move(r)); });
}

// The inner executor, not the strand itself.
asio::any_io_executor quic_connection::get_executor() const { return ref_->ep->strand.get_inner_executor(); }

pending_connection::pending_connection(std::shared_ptr<detail::connection_ref> ref) : ref_(std::move(ref)) {}
pending_connection::pending_connection(pending_connection&&) noexcept = default;
pending_connection& pending_connection::operator=(pending_connection&&) noexcept = default;
pending_connection::~pending_connection() = default;

asio::awaitable<transport_result<std::shared_ptr<quic_connection>>> pending_connection::complete(
    steady_deadline until) {
  auto op = detail::wait_established(ref_, until);
  // Waits on the strand until the connection is established, closes or reaches the deadline.
  co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
}

}  // namespace cvn::transport
