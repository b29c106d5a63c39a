#include "cvn/transport/peer_session.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "cvn/types/digest.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::transport {

namespace {
// Context text for every read failure that is wrapped as a protocol error.
constexpr std::string_view read_context = "libp2p stream read";
}  // namespace

peer_session::peer_session(std::unique_ptr<peer_stream> stream, peer_id remote_peer,
                           std::vector<std::byte> initial_bytes)
    : remote_peer_(std::move(remote_peer)),
      remote_peer_text_(remote_peer_.to_text()),
      stream_(std::move(stream)),
      buffer_(std::move(initial_bytes)) {}

peer_session::peer_session(std::shared_ptr<inbound_stream_source> connection, peer_id remote_peer)
    : remote_peer_(std::move(remote_peer)), remote_peer_text_(remote_peer_.to_text()), stream_(std::move(connection)) {}

peer_session::peer_session(peer_session&&) noexcept = default;
peer_session& peer_session::operator=(peer_session&&) noexcept = default;
peer_session::~peer_session() = default;

asio::awaitable<transport_result<peer_stream*>> peer_session::session_stream(
    steady_clock::duration timeout) {
  // Once a stream is held, it is returned without waiting.
  if (auto* open = std::get_if<std::unique_ptr<peer_stream>>(&stream_)) co_return open->get();
  // A copy of the source, because assigning the accepted stream to stream_ drops the variant's own
  // pointer while this coroutine still uses the source.
  auto source = std::get<std::shared_ptr<inbound_stream_source>>(stream_);
  auto got = co_await source->accept_stream(deadline_after(timeout));
  if (!got) {
    // Timeouts pass through unchanged so callers can tell them apart from stream failures, which
    // are wrapped as protocol errors.
    if (got.error().code == errc::timeout) co_return unexpected(got.error());
    co_return unexpected(protocol_error("libp2p inbound stream", got.error().text));
  }
  stream_ = std::move(*got);
  co_return std::get<std::unique_ptr<peer_stream>>(stream_).get();
}

asio::awaitable<transport_result<void>> peer_session::read_frame_exact(std::size_t wanted,
                                                                       steady_clock::duration timeout) {
  co_return co_await read_until(wanted, deadline_after(timeout));
}

asio::awaitable<transport_result<void>> peer_session::read_until(std::size_t wanted, steady_deadline until) {
  while (buffer_.size() < wanted) {
    // The accept wait gets whatever is left until the deadline, clamped at zero when it has
    // already passed.
    auto stream = co_await session_stream(std::max(until - steady_clock::now(), steady_clock::duration::zero()));
    if (!stream) co_return unexpected(stream.error());
    auto got = co_await (*stream)->read(max_read_chunk_bytes, until);
    if (!got) {
      if (got.error().code == errc::timeout) co_return unexpected(got.error());
      co_return unexpected(protocol_error(read_context, got.error().text));
    }
    // An empty read is the end of the stream: between frames, with nothing buffered, it counts as
    // a closed session, and otherwise as a frame cut short.
    if (got->empty()) {
      if (buffer_.empty()) co_return unexpected(session_closed_error());
      co_return unexpected(protocol_error(read_context, "stream ended mid-frame"));
    }
    buffer_.append(*got);
  }
  co_return transport_result<void>{};
}

asio::awaitable<transport_result<void>> peer_session::wait_inbound(steady_clock::duration timeout) {
  // Asks for one byte beyond what is buffered, so it returns only after new data arrived or the
  // read failed.
  co_return co_await read_until(buffer_.size() + 1, deadline_after(timeout));
}

asio::awaitable<transport_result<std::string>> peer_session::read_frame(steady_clock::duration timeout) {
  // One deadline for the whole frame: a peer that sends a byte now and then
  // must not hold the reader past its limit.
  const auto until = deadline_after(timeout);
  for (;;) {
    // take_frame gives an error for a frame it rejects, an empty optional while the frame is
    // incomplete, and the document once it is whole.
    auto frame = buffer_.take_frame();
    if (!frame) co_return unexpected(protocol_error("frame rejected", display_text(frame.error())));
    if (*frame) co_return std::move(**frame);
    // Either the prefix or the rest of the announced document is missing;
    // one more read at a time keeps any surplus in the buffer.
    auto more = co_await read_until(buffer_.size() + 1, until);
    if (!more) co_return unexpected(more.error());
  }
}

asio::awaitable<transport_result<void>> peer_session::write_frame_bytes(std::string document,
                                                                        steady_clock::duration timeout) {
  // Framing fails only on size, so that failure is reported as frame_too_large.
  auto frame = encode_frame(std::as_bytes(std::span(document.data(), document.size())));
  if (!frame) co_return unexpected(frame_too_large_error());
  // The same timeout is spent twice, once on getting the stream and once on the write, so a call
  // can take up to twice the limit.
  auto stream = co_await session_stream(timeout);
  if (!stream) co_return unexpected(stream.error());
  co_return co_await (*stream)->write(std::move(*frame), deadline_after(timeout));
}

peer_message control_ping() {
  std::array<std::uint8_t, ping_nonce_bytes> nonce{};
  // A ping nonce must be unpredictable, so a failure of the random source throws instead of
  // sending a weak nonce.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw std::runtime_error("no randomness");
  return control{std::string(control_ping_kind), to_hex(nonce)};
}

peer_message control_pong(std::string nonce) { return control{std::string(control_pong_kind), std::move(nonce)}; }

asio::awaitable<transport_result<std::pair<inbound_frame, std::size_t>>> peer_session::next_frame(
    steady_clock::duration timeout) {
  auto doc = co_await read_frame(timeout);
  if (!doc) co_return unexpected(doc.error());
  // The document's size is returned with the frame so that set_aside can count it against its byte
  // limit.
  const std::size_t bytes = doc->size();
  if (auto m = decode_peer_message(*doc)) co_return std::pair(inbound_frame(std::move(*m)), bytes);
  // The cooperative session's documents let a repeated member take the
  // later value; its readers rebuild what they sign from the value read.
  auto v = parse_json(*doc, json_reader::default_max_depth, json_duplicates::keep_last);
  if (!v) co_return unexpected(protocol_error("frame decode", v.error().text()));
  co_return std::pair(inbound_frame(std::move(*v)), bytes);
}

asio::awaitable<transport_result<inbound_frame>> peer_session::decode_peer_message_frame(
    steady_clock::duration timeout) {
  auto frame = co_await next_frame(timeout);
  if (!frame) co_return unexpected(frame.error());
  co_return std::move(frame->first);
}

template <class T>
transport_result<void> peer_session::set_aside(set_aside_list<T>& list, T frame, std::size_t bytes) {
  // Written as bytes > max - list.bytes so the sum cannot overflow; list.bytes never exceeds the
  // maximum, since only additions that passed this check are counted. With a maximum of 100 and 70
  // held, a 31-byte frame is refused and a 30-byte one is kept.
  if (list.frames.size() >= max_set_aside_frames || bytes > max_set_aside_bytes - list.bytes) {
    return unexpected(protocol_error("frame set aside", "too many frames of the other protocol are waiting"));
  }
  list.bytes += bytes;
  list.frames.emplace_back(std::move(frame), bytes);
  return {};
}

template <class T>
std::optional<T> peer_session::take_set_aside(set_aside_list<T>& list) {
  if (list.frames.empty()) return std::nullopt;
  // Frames come back in the order they were set aside, and their bytes are released from the
  // total.
  auto [frame, bytes] = std::move(list.frames.front());
  list.frames.pop_front();
  list.bytes -= bytes;
  return std::move(frame);
}

asio::awaitable<transport_result<void>> peer_session::send_peer_message(peer_message message,
                                                                        steady_clock::duration timeout) {
  std::string doc;
  // Reserving space ahead of encoding saves reallocations for a typical short message.
  doc.reserve(128);
  encode_peer_message(message, doc);
  co_return co_await write_frame_bytes(std::move(doc), timeout);
}

asio::awaitable<transport_result<void>> peer_session::send_json_frame(nlohmann::json value,
                                                                     steady_clock::duration timeout) {
  std::string doc;
  doc.reserve(128);
  append_compact_json(doc, value);
  co_return co_await write_frame_bytes(std::move(doc), timeout);
}

namespace {
const control* as_ping(const peer_message& m) {
  const auto* c = std::get_if<control>(&m);
  return c && c->kind == control_ping_kind ? c : nullptr;
}

steady_clock::duration time_left(steady_clock::time_point start, steady_clock::duration limit) {
  return std::max(limit - (steady_clock::now() - start), steady_clock::duration::zero());
}
}  // namespace

asio::awaitable<transport_result<peer_message>> peer_session::recv_peer_message(steady_clock::duration timeout) {
  const auto start = steady_clock::now();
  for (;;) {
    // Messages set aside by recv_json_frame are handed out before anything new is read.
    if (auto m = take_set_aside(pending_messages_)) co_return std::move(*m);
    const auto spent = steady_clock::now() - start;
    // Time spent on set-aside frames and pongs comes out of the same limit, so the loop ends after
    // the timeout even while frames keep arriving.
    if (spent >= timeout) co_return unexpected(timeout_error());
    const auto remaining = timeout - spent;
    auto frame = co_await next_frame(remaining);
    if (!frame) co_return unexpected(frame.error());
    if (auto* json = std::get_if<nlohmann::json>(&frame->first)) {
      // A JSON frame is kept for recv_json_frame, and one that does not fit in the list ends the
      // call with an error.
      if (auto kept = set_aside(pending_json_, std::move(*json), frame->second); !kept) co_return unexpected(kept.error());
      continue;
    }
    auto& m = std::get<peer_message>(frame->first);
    if (const auto* ping = as_ping(m)) {
      // The pong gets what is left of the limit, which it does not extend.
      auto pong = control_pong(ping->nonce);
      auto sent = co_await send_peer_message(std::move(pong), time_left(start, timeout));
      if (!sent) co_return unexpected(sent.error());
      continue;
    }
    // A pong or any other control message is returned to the caller; only pings are answered here.
    co_return std::move(m);
  }
}

asio::awaitable<transport_result<nlohmann::json>> peer_session::recv_json_frame(steady_clock::duration timeout) {
  const auto start = steady_clock::now();
  for (;;) {
    if (auto v = take_set_aside(pending_json_)) co_return std::move(*v);
    const auto spent = steady_clock::now() - start;
    if (spent >= timeout) co_return unexpected(timeout_error());
    const auto remaining = timeout - spent;
    auto frame = co_await next_frame(remaining);
    if (!frame) co_return unexpected(frame.error());
    // A JSON frame is returned as it is, while peer messages other than pings are set aside for
    // recv_peer_message.
    if (auto* json = std::get_if<nlohmann::json>(&frame->first)) co_return std::move(*json);
    auto& m = std::get<peer_message>(frame->first);
    if (const auto* ping = as_ping(m)) {
      // The pong gets what is left of the limit, which it does not extend.
      auto pong = control_pong(ping->nonce);
      auto sent = co_await send_peer_message(std::move(pong), time_left(start, timeout));
      if (!sent) co_return unexpected(sent.error());
      continue;
    }
    if (auto kept = set_aside(pending_messages_, std::move(m), frame->second); !kept) co_return unexpected(kept.error());
  }
}

asio::awaitable<transport_result<std::vector<steady_clock::duration>>> peer_session::probe_rtt(
    std::size_t count, steady_clock::duration timeout) {
  std::vector<steady_clock::duration> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto ping = control_ping();
    // The nonce is copied before the message is moved into the send, so the pong can be matched
    // against it.
    const std::string nonce = std::get<control>(ping).nonce;
    const auto sent_at = steady_clock::now();
    auto sent = co_await send_peer_message(std::move(ping), timeout);
    if (!sent) co_return unexpected(sent.error());
    // Messages read while waiting for the matching pong are dropped, pongs with another nonce
    // included, and each receive gets the full timeout again.
    for (;;) {
      auto m = co_await recv_peer_message(timeout);
      if (!m) co_return unexpected(m.error());
      const auto* c = std::get_if<control>(&*m);
      if (c && c->kind == control_pong_kind && c->nonce == nonce) break;
    }
    // The sample is clamped at zero so a clock that did not advance never gives a negative round
    // trip.
    samples.push_back(std::max(steady_clock::now() - sent_at, steady_clock::duration::zero()));
  }
  co_return samples;
}

asio::awaitable<void> peer_session::close() {
  // With only an inbound source, closing first tries to accept a stream for up to
  // close_stream_wait so that it can be finished.
  auto stream = co_await session_stream(close_stream_wait);
  if (stream) {
    (void)co_await (*stream)->finish();
    const auto until = deadline_after(close_drain_wait);
    for (;;) {
      // Reads what the peer still sends after our end was finished, until its end, an error or the
      // drain deadline.
      auto got = co_await (*stream)->read(close_drain_chunk_bytes, until);
      if (!got || got->empty()) break;
    }
  }
  // The stream and the buffer are replaced, so whatever the session held is released when close
  // returns.
  stream_ = std::unique_ptr<peer_stream>{};
  buffer_ = frame_buffer{};
}

// The session is taken by value, so it is closed and then destroyed when this coroutine ends.
asio::awaitable<void> close_session(peer_session session) { co_await session.close(); }

}  // namespace cvn::transport
