#include "cvn/transport/peer_session.hpp"

namespace cvn::transport {

namespace {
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
  if (auto* open = std::get_if<std::unique_ptr<peer_stream>>(&stream_)) co_return open->get();
  auto source = std::get<std::shared_ptr<inbound_stream_source>>(stream_);
  auto got = co_await source->accept_stream(deadline_after(timeout));
  if (!got) {
    if (got.error().code == errc::timeout) co_return unexpected(got.error());
    co_return unexpected(protocol_error("libp2p inbound stream", got.error().text));
  }
  stream_ = std::move(*got);
  co_return std::get<std::unique_ptr<peer_stream>>(stream_).get();
}

asio::awaitable<transport_result<void>> peer_session::read_frame_exact(std::size_t wanted,
                                                                       steady_clock::duration timeout) {
  while (buffer_.size() < wanted) {
    auto stream = co_await session_stream(timeout);
    if (!stream) co_return unexpected(stream.error());
    auto got = co_await (*stream)->read(max_read_chunk_bytes, deadline_after(timeout));
    if (!got) {
      if (got.error().code == errc::timeout) co_return unexpected(got.error());
      co_return unexpected(protocol_error(read_context, got.error().text));
    }
    if (got->empty()) {
      if (buffer_.empty()) co_return unexpected(session_closed_error());
      co_return unexpected(protocol_error(read_context, "stream ended mid-frame"));
    }
    buffer_.append(*got);
  }
  co_return transport_result<void>{};
}

asio::awaitable<transport_result<std::string>> peer_session::read_frame(steady_clock::duration timeout) {
  for (;;) {
    auto frame = buffer_.take_frame();
    if (!frame) co_return unexpected(protocol_error("frame rejected", display_text(frame.error())));
    if (*frame) co_return std::move(**frame);
    // Either the prefix or the rest of the announced document is missing;
    // one more read at a time keeps any surplus in the buffer.
    auto more = co_await read_frame_exact(buffer_.size() + 1, timeout);
    if (!more) co_return unexpected(more.error());
  }
}

asio::awaitable<transport_result<void>> peer_session::write_frame_bytes(std::string document,
                                                                        steady_clock::duration timeout) {
  auto frame = encode_frame(std::as_bytes(std::span(document.data(), document.size())));
  if (!frame) co_return unexpected(frame_too_large_error());
  auto stream = co_await session_stream(timeout);
  if (!stream) co_return unexpected(stream.error());
  co_return co_await (*stream)->write(std::move(*frame), deadline_after(timeout));
}

asio::awaitable<void> peer_session::close() {
  auto stream = co_await session_stream(close_stream_wait);
  if (stream) {
    (void)co_await (*stream)->finish();
    const auto until = deadline_after(close_drain_wait);
    for (;;) {
      auto got = co_await (*stream)->read(close_drain_chunk_bytes, until);
      if (!got || got->empty()) break;
    }
  }
  stream_ = std::unique_ptr<peer_stream>{};
  buffer_ = frame_buffer{};
}

asio::awaitable<void> close_session(peer_session session) { co_await session.close(); }

}  // namespace cvn::transport
