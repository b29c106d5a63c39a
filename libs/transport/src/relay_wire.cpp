/*
 * Wraps a peer stream in a read buffer so that length-prefixed messages can be read one at a time,
 * and runs both sides of multistream-select over it. `buffer_` holds bytes received but not yet
 * handed out, and `position_` marks the first of them. `refill` appends raw reads to the buffer,
 * and `read_message` cuts whole messages out of it. `send_` records whether the sending direction
 * was finished or failed. `into_parts` returns the raw stream together with any bytes still
 * buffered, so a caller can continue past the negotiation without losing data that arrived early.
 */
#include "cvn/transport/relay_wire.hpp"

#include <algorithm>

namespace cvn::transport {

relay_stream::relay_stream(std::unique_ptr<peer_stream> stream) : stream_(std::move(stream)) {}

// Returns the bytes after `position_`, which are received but not yet returned by `read_message`.
std::span<const std::byte> relay_stream::unconsumed() const noexcept {
  return std::span(buffer_).subspan(position_);
}

// Appends one read of at most `relay_refill_bytes` to the buffer and returns how many bytes
// arrived. I/O errors are rewrapped as protocol errors under `relay_stream_context`, and other
// errors pass through unchanged.
asio::awaitable<transport_result<std::size_t>> relay_stream::refill(steady_deadline deadline) {
  // A stream whose sending direction failed is treated as ended both ways.
  if (send_ == send_state::failed) co_return unexpected(session_closed_error());
  auto got = co_await stream_->read(relay_refill_bytes, deadline);
  if (!got) {
    if (got.error().code == errc::io) co_return unexpected(protocol_error(relay_stream_context, got.error().text));
    co_return unexpected(got.error());
  }
  // An empty read means the peer ended the stream, so the caller gets `session_closed`.
  if (got->empty()) co_return unexpected(session_closed_error());
  buffer_.insert(buffer_.end(), got->begin(), got->end());
  co_return got->size();
}

// Each pass scans the unread bytes for a prefix within `limit`. The scan yields an error, an empty
// result (more bytes are needed), or the prefix, and only the empty result leads to a refill.
asio::awaitable<transport_result<std::vector<std::byte>>> relay_stream::read_message(steady_deadline deadline,
                                                                                      std::size_t limit) {
  length_prefix prefix{};
  for (;;) {
    auto scan = scan_length_prefix(unconsumed(), limit);
    // A refused prefix is not consumed: a failed read changes nothing of
    // the stream.
    if (!scan) co_return unexpected(protocol_error(relay_wire_context, scan.error()));
    if (*scan) {
      prefix = **scan;
      break;
    }
    if (auto r = co_await refill(deadline); !r) co_return unexpected(r.error());
  }
  // Example: with a 1-byte prefix that announces 5 body bytes, `position_` moves past the prefix,
  // and the loop below refills until at least 5 bytes follow it.
  position_ += prefix.prefix_bytes;
  const auto len = prefix.body_bytes;
  while (buffer_.size() - position_ < len) {
    // Consumed bytes are dropped only while waiting for more data, so the buffer does not grow
    // with messages that were already read.
    if (position_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
      position_ = 0;
    }
    if (auto r = co_await refill(deadline); !r) co_return unexpected(r.error());
  }
  // Bytes after the body stay in the buffer for the next call.
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(position_);
  std::vector<std::byte> body(first, first + static_cast<std::ptrdiff_t>(len));
  position_ += len;
  co_return body;
}

// An empty write succeeds at once without touching the underlying stream.
asio::awaitable<transport_result<void>> relay_stream::write(std::vector<std::byte> bytes, steady_deadline deadline) {
  if (bytes.empty()) co_return transport_result<void>{};
  co_return co_await stream_->write(std::move(bytes), deadline);
}

// Repeated calls return the first outcome. After a failure, `refill` also treats the stream as
// closed.
asio::awaitable<transport_result<void>> relay_stream::finish() {
  switch (send_) {
    case send_state::finished: co_return transport_result<void>{};
    case send_state::failed: co_return unexpected(io_error(io_kind::not_connected, "stream is closed"));
    case send_state::open: break;
  }
  auto r = co_await stream_->finish();
  if (!r) {
    send_ = send_state::failed;
    co_return unexpected(io_error(io_kind::not_connected, "stream is closed"));
  }
  send_ = send_state::finished;
  co_return transport_result<void>{};
}

// Drops the consumed bytes so that the returned vector starts at the first unread byte. Being
// `&&`-qualified, it leaves this object empty.
std::pair<std::unique_ptr<peer_stream>, std::vector<std::byte>> relay_stream::into_parts() && {
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ = 0;
  return {std::move(stream_), std::move(buffer_)};
}

asio::awaitable<transport_result<multistream_outcome>> multistream_select_outbound(relay_stream& stream,
                                                                                  steady_deadline deadline,
                                                                                  std::string protocol,
                                                                                  multistream_mode mode) {
  // Header and proposal in one write: the negotiation costs one round trip.
  auto out = encode_length_prefixed(multistream_header);
  const auto framed = encode_length_prefixed(protocol + "\n");
  out.insert(out.end(), framed.begin(), framed.end());
  if (auto w = co_await stream.write(std::move(out), deadline); !w) co_return unexpected(w.error());

  // The listener first echoes the header, then answers the proposal. `mode` decides in
  // `read_multistream_reply` which answers count as success.
  auto echo = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!echo) co_return unexpected(echo.error());
  if (auto bad = check_header_echo(*echo)) co_return unexpected(protocol_error(multistream_context, *bad));

  auto reply = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!reply) co_return unexpected(reply.error());
  auto outcome = read_multistream_reply(protocol, *reply, mode);
  if (!outcome) co_return unexpected(protocol_error(multistream_context, outcome.error()));
  co_return *outcome;
}

namespace {

// The listener side of multistream-select; `protocol` empty accepts nothing.
asio::awaitable<transport_result<void>> multistream_listen(relay_stream& stream, steady_deadline deadline,
                                                           std::string protocol) {
  // The listener requires the header as the first message before it answers with its own.
  auto header = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!header) co_return unexpected(header.error());
  if (!is_multistream_header(*header))
    co_return unexpected(protocol_error(multistream_context, "missing /multistream/1.0.0 header"));
  if (auto w = co_await stream.write(encode_length_prefixed(multistream_header), deadline); !w)
    co_return unexpected(w.error());

  auto proposal = co_await stream.read_message(deadline, max_multistream_message_bytes);
  if (!proposal) co_return unexpected(proposal.error());
  // Acceptance is signalled by echoing the proposal back unchanged.
  if (proposes(*proposal, protocol)) co_return co_await stream.write(encode_length_prefixed(*proposal), deadline);
  if (auto w = co_await stream.write(encode_length_prefixed(multistream_na), deadline); !w)
    co_return unexpected(w.error());
  // The refusal is finished, not left to the release: releasing an
  // unfinished stream resets it, and a reset may throw the "na" away. A peer
  // that reads the reset instead of the refusal (a standard relay probing
  // with its ping protocol, say) takes the connection for dead.
  (void)co_await stream.finish();
  co_return unexpected(protocol_error(multistream_context, unexpected_proposal_text(*proposal, protocol)));
}

}  // namespace

asio::awaitable<transport_result<void>> multistream_select_inbound(relay_stream& stream, steady_deadline deadline,
                                                                   std::string protocol) {
  co_return co_await multistream_listen(stream, deadline, std::move(protocol));
}

// Because the protocol passed is empty, any proposal gets "na". The outcome is discarded, since
// the stream is dropped either way.
asio::awaitable<void> refuse_inbound_stream(std::unique_ptr<peer_stream> stream, steady_deadline deadline) {
  relay_stream s(std::move(stream));
  (void)co_await multistream_listen(s, deadline, std::string());
}

// The returned handler spawns one refusal per inbound stream on `ex`, each with its own deadline
// taken from `stream_refusal_budget`.
stream_handler multistream_refusal(asio::any_io_executor ex) {
  return [ex](std::unique_ptr<peer_stream> stream) {
    // A refusal that fails (a peer that sends nothing) only ends itself.
    asio::co_spawn(ex, refuse_inbound_stream(std::move(stream), deadline_after(stream_refusal_budget)),
                   [](std::exception_ptr) {});
  };
}

}  // namespace cvn::transport
