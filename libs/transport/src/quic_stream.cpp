// The stream side of the QUIC core: received bytes, the sending direction
// kept until acknowledged, ngtcp2's stream callbacks, and the stream handle
// that peer sessions use. Everything here runs on the endpoint's strand.

#include <algorithm>

#include "quic_core.hpp"

namespace cvn::transport::detail {

// The length is added to size_ before the loop because the loop consumes len. Each pass fills what
// room is left in the last block and starts a new block only when that block is full. For example,
// if the last block has 10 bytes of room and 25 bytes arrive, the first pass copies 10 and a fresh
// block takes the other 15.
void receive_buffer::append(const std::uint8_t* data, std::size_t len) {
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

// Copies at most max bytes from the front of the buffer. read_ moves forward inside the front
// block, and each block read up to its fill is dropped, with read_ set back to 0 for the new front
// block. For example, with blocks filled to 10 and 15 and read_ at 4, take(8) copies 6, drops the
// first block, then copies 2 and leaves read_ at 2. size_ falls by exactly what was copied, and an
// empty buffer or a max of 0 gives an empty vector.
std::vector<std::byte> receive_buffer::take(std::size_t max) {
  std::vector<std::byte> out;
  // The reserve is capped at size_, so a very large max asks for no more than is stored.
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

void receive_buffer::clear() {
  blocks_.clear();
  // read_ indexes into the front block, so it has to restart at 0 along with the blocks it pointed
  // into.
  read_ = 0;
  size_ = 0;
}

namespace {

// ngtcp2's stream callbacks. They run inside ngtcp2 calls on the endpoint's
// strand; none lets an exception escape into C.
connection_core& core_of(void* user_data) { return *static_cast<connection_core*>(user_data); }

// Stored bytes give no credit back to the peer here. Flow-control credit returns through consumed
// only when do_read hands the bytes to a reader, so the peer's windows reopen at the rate the user
// reads.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user_data, void*) noexcept {
  try {
    auto& c = core_of(user_data);
    auto s = c.stream(id);
    // The stream may be missing from streams, or its handle may be gone. In both cases no reader
    // will ever ask for these bytes.
    if (!s || s->user_released) {
      // Nobody will read it: give the credit back at once.
      if (len > 0 && c.conn) {
        // Both the stream window and the connection window are extended by the same amount, just
        // as consumed does for bytes that were read.
        ngtcp2_conn_extend_max_stream_offset(c.conn.get(), id, len);
        ngtcp2_conn_extend_max_offset(c.conn.get(), len);
      }
      return 0;
    }
    if (len > 0) s->rx.append(data, len);
    // FIN can arrive with len 0, so it is recorded separately from the append.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// tx_acked only moves forward. Then every chunk lying wholly below it is freed. For example, with
// tx_base 0, chunks of 100 and 50 bytes, and an ack of offset 0 length 120: tx_acked becomes 120,
// the first chunk goes and tx_base becomes 100, and the second chunk stays because 100 + 50 > 120.
int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* user_data, void*) noexcept {
  auto& c = core_of(user_data);
  auto s = c.stream(id);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  // do_write waits on this signal while tx_end - tx_acked is over its bound, so every ack lets a
  // blocked writer check again.
  s->writable.notify_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) noexcept {
  try {
    auto& c = core_of(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // none are allowed; ignore
    // The new stream goes into streams before anything else. This way later data, close and reset
    // callbacks for this id find it, even when it is refused straight away.
    auto s = std::make_shared<stream_core>(c, id);
    c.streams[id] = s;
    if (c.accepting_stopped) {
      // Nobody takes it: refuse it once ngtcp2 has finished with this packet.
      asio::post(c.ep->strand, [ep = c.ep->shared_from_this(), conn = c.shared_from_this(), s] {
        conn->refuse_stream(s);
      });
      return 0;
    }
    // accept_on_strand takes streams from this queue in the order the peer opened them.
    c.inbound.push_back(s);
    c.inbound_signal.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// Each direction that has not already ended normally is marked as failed, and both readers and
// writers are woken. The map entry is erased here only if no handle holds the stream; otherwise it
// stays in streams.
int cb_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void*) noexcept {
  auto& c = core_of(user_data);
  // A stream the peer opened frees a slot: give the peer credit for another.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto s = c.stream(id);
  if (!s) return 0;
  s->quic_closed = true;
  // rx_error is not set after a FIN. Also, do_read returns buffered bytes before it looks at
  // rx_error, so data that has already arrived is still read out first.
  if (!s->rx_fin && !s->rx_error) s->rx_error = "stream closed";
  if (!s->fin_sent && !s->tx_error) s->tx_error = io_error(io_kind::not_connected, "stream closed");
  s->readable.notify_all();
  s->writable.notify_all();
  if (s->user_released) c.streams.erase(id);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                    void*) noexcept {
  try {
    if (auto s = core_of(user_data).stream(id)) {
      // A reset that comes after FIN leaves the clean end of stream in place. Before FIN, it
      // replaces any earlier error text.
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
    if (auto s = core_of(user_data).stream(id)) {
      // The first send-side error is kept, so a stop that follows a close does not change what
      // writers see.
      if (!s->tx_error)
        s->tx_error =
            io_error(io_kind::connection_aborted, "stream stopped by peer (code " + std::to_string(code) + ")");
      s->writable.notify_all();
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
  // open_on_strand waits on this signal after NGTCP2_ERR_STREAM_ID_BLOCKED, and it tries to open
  // again once the peer allows more streams.
  core_of(user_data).credit_signal.notify_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) noexcept {
  if (auto s = core_of(user_data).stream(id)) s->writable.notify_all();
  return 0;
}

// A stream of the connection behind ref_. Every operation hops onto the
// endpoint's strand; the handle keeps the connection (and through it the
// endpoint) alive, and releasing it releases the stream there.
class quic_stream final : public peer_stream {
 public:
  quic_stream(std::shared_ptr<stream_core> s, std::shared_ptr<connection_ref> ref)
      : s_(std::move(s)), ref_(std::move(ref)) {}

  // The destructor may run on any thread, so it only posts. Both pointers are moved into the
  // lambda, which keeps the stream and the connection alive until release_stream runs on the
  // strand.
  ~quic_stream() override {
    auto& strand = ref_->ep->strand;
    asio::post(strand, [s = std::move(s_), ref = std::move(ref_)] { ref->core->release_stream(s); });
  }

  asio::awaitable<transport_result<std::vector<std::byte>>> read(std::size_t max_bytes,
                                                                 steady_deadline until) override {
    // The operation is built from copies of the shared pointers and spawned on the strand. The
    // caller resumes once it completes.
    auto op = do_read(s_, ref_, max_bytes, until);
    co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<transport_result<void>> write(std::vector<std::byte> bytes, steady_deadline until) override {
    auto op = do_write(s_, ref_, std::move(bytes), until);
    co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<transport_result<void>> finish() override {
    auto op = do_finish(s_, ref_);
    co_return co_await asio::co_spawn(ref_->ep->strand, std::move(op), asio::use_awaitable);
  }

 private:
  // The checks run in a fixed order: buffered bytes first, then FIN, then the error, then the
  // deadline. This way a reader drains everything received before it sees an end or a failure.
  // Taking bytes returns their credit, and write_loop sends the window update. For example, with
  // 3000 bytes buffered and max 1024, the call returns 1024 bytes and extends both windows by
  // 1024.
  static asio::awaitable<transport_result<std::vector<std::byte>>> do_read(std::shared_ptr<stream_core> s,
                                                                           std::shared_ptr<connection_ref> ref,
                                                                           std::size_t max, steady_deadline until) {
    auto& c = *ref->core;
    for (;;) {
      if (s->rx.size() > 0) {
        auto out = s->rx.take(max);
        c.consumed(*s, out.size());
        c.write_loop();
        co_return out;
      }
      // An empty vector means the stream ended cleanly, and every later read returns the same.
      if (s->rx_fin) co_return std::vector<std::byte>{};
      if (s->rx_error) co_return unexpected(io_error(io_kind::connection_aborted, *s->rx_error));
      if (clock::now() >= until) co_return unexpected(timeout_error());
      co_await s->readable.wait(ref->ep->strand, until);
    }
  }

  // An empty write succeeds without touching any state. Otherwise the chunk is queued and handed
  // to write_loop straight away. The call then blocks only while unacknowledged bytes exceed
  // quic_stream_send_buffer_bytes. A timeout or error at that point leaves the chunk queued and
  // counted in tx_end.
  static asio::awaitable<transport_result<void>> do_write(std::shared_ptr<stream_core> s,
                                                          std::shared_ptr<connection_ref> ref,
                                                          std::vector<std::byte> bytes, steady_deadline until) {
    if (s->tx_error) co_return unexpected(*s->tx_error);
    if (s->fin_requested) co_return unexpected(io_error(io_kind::not_connected, "stream is finished"));
    if (bytes.empty()) co_return transport_result<void>{};
    s->tx_end += bytes.size();
    s->tx.push_back(std::move(bytes));
    ref->core->write_loop();
    // The count covers bytes written but not yet acknowledged. For example, with tx_end 500 and
    // tx_acked 100, 400 bytes count against the bound.
    while (s->tx_end - s->tx_acked > quic_stream_send_buffer_bytes) {
      if (s->tx_error) co_return unexpected(*s->tx_error);
      if (clock::now() >= until) co_return unexpected(timeout_error());
      co_await s->writable.wait(ref->ep->strand, until);
    }
    co_return transport_result<void>{};
  }

  // A repeated call succeeds and does nothing. The call returns as soon as FIN is requested;
  // write_loop sends it after the queued bytes, and the call never waits for an acknowledgement.
  static asio::awaitable<transport_result<void>> do_finish(std::shared_ptr<stream_core> s,
                                                           std::shared_ptr<connection_ref> ref) {
    if (s->fin_requested) co_return transport_result<void>{};
    if (s->tx_error) co_return unexpected(*s->tx_error);
    s->fin_requested = true;
    ref->core->write_loop();
    co_return transport_result<void>{};
  }

  std::shared_ptr<stream_core> s_;
  std::shared_ptr<connection_ref> ref_;
};

}  // namespace

// Every callback installed here casts user_data to connection_core, so the ngtcp2 connection must
// be created with that core as its user data.
void set_stream_callbacks(ngtcp2_callbacks& cb) {
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
}

std::unique_ptr<peer_stream> make_stream_handle(std::shared_ptr<stream_core> s, std::shared_ptr<connection_ref> ref) {
  return std::make_unique<quic_stream>(std::move(s), std::move(ref));
}

// The closed check comes before each attempt. NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream
// limit is used up, so the loop waits on credit_signal until the limit is raised or the deadline
// passes. Any other error ends the call.
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_on_strand(std::shared_ptr<connection_ref> ref,
                                                                               steady_deadline until) {
  auto& c = *ref->core;
  for (;;) {
    if (c.state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::not_connected, c.failure));
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c.conn.get(), &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<stream_core>(c, id);
      c.streams[id] = s;
      co_return make_stream_handle(std::move(s), ref);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return unexpected(io_error(io_kind::other, ngtcp2_strerror(rv)));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    co_await c.credit_signal.wait(ref->ep->strand, until);
  }
}

// Once accepting has stopped, no stream is handed out, even one already queued. Queued streams are
// still delivered before the error of a closed connection.
asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_on_strand(std::shared_ptr<connection_ref> ref,
                                                                                 steady_deadline until) {
  auto& c = *ref->core;
  for (;;) {
    if (c.accepting_stopped) co_return unexpected(session_closed_error());
    if (!c.inbound.empty()) {
      auto s = std::move(c.inbound.front());
      c.inbound.pop_front();
      co_return make_stream_handle(std::move(s), ref);
    }
    if (c.state == connection_core::phase::closed) co_return unexpected(io_error(io_kind::not_connected, c.failure));
    if (clock::now() >= until) co_return unexpected(timeout_error());
    co_await c.inbound_signal.wait(ref->ep->strand, until);
  }
}

}  // namespace cvn::transport::detail
