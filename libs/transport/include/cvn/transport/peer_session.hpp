#pragma once
// One conversation with one remote peer over one stream: the stream (or an
// accepted connection whose first inbound stream is taken on first use), the
// bytes read and not yet consumed, and the remote peer. Owned by one task at a
// time; every operation borrows it exclusively and is awaited at once, so no
// lock guards it. Every timeout is the caller's, for that call.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cvn/transport/frame.hpp"
#include "cvn/transport/peer_id.hpp"
#include "cvn/transport/peer_stream.hpp"
#include "cvn/transport/transport_error.hpp"

namespace cvn::transport {

using std::chrono::steady_clock;

// Reads take at most this much at a time.
inline constexpr std::size_t max_read_chunk_bytes = 8192;
// close_session's waits: for the stream, then for the peer's end.
inline constexpr std::chrono::milliseconds close_stream_wait{500};
inline constexpr std::chrono::seconds close_drain_wait{1};
inline constexpr std::size_t close_drain_chunk_bytes = 256;

class peer_session {
 public:
  // A session on an open stream; initial_bytes are bytes already read from it
  // (a relayed circuit's set-up may read past its last message).
  peer_session(std::unique_ptr<peer_stream> stream, peer_id remote_peer, std::vector<std::byte> initial_bytes = {});
  // A session on an accepted connection: the first operation that needs the
  // stream takes the first bidirectional stream the remote peer opens.
  peer_session(std::shared_ptr<inbound_stream_source> connection, peer_id remote_peer);

  peer_session(peer_session&&) noexcept;
  peer_session& operator=(peer_session&&) noexcept;
  ~peer_session();

  // The stream, taking the peer's inbound stream first where none is held.
  // A failed or timed-out wait leaves the session waiting again next time.
  asio::awaitable<transport_result<peer_stream*>> session_stream(steady_clock::duration timeout);

  // Reads until the buffer holds at least `wanted` bytes; each read has its
  // own deadline of now + timeout.
  asio::awaitable<transport_result<void>> read_frame_exact(std::size_t wanted,
                                                           steady_clock::duration timeout);

  // The next frame's document. A refused length leaves the prefix in the
  // buffer; a timeout keeps the partial frame for the next call.
  asio::awaitable<transport_result<std::string>> read_frame(steady_clock::duration timeout);

  // Writes one frame around bytes that are already a JSON document.
  asio::awaitable<transport_result<void>> write_frame_bytes(std::string document,
                                                            steady_clock::duration timeout);

  // Finishes the sending direction, drains the peer's direction for at most
  // close_drain_wait and releases the stream. Never fails.
  asio::awaitable<void> close();

  std::size_t buffered_bytes() const noexcept { return buffer_.size(); }
  const peer_id& remote_peer() const noexcept { return remote_peer_; }
  // The remote peer id as text, made once when the session is made.
  const std::string& remote_peer_text() const noexcept { return remote_peer_text_; }

 private:
  peer_id remote_peer_;
  std::string remote_peer_text_;
  std::variant<std::unique_ptr<peer_stream>, std::shared_ptr<inbound_stream_source>> stream_;
  frame_buffer buffer_;
};

inline peer_session new_peer_session(std::unique_ptr<peer_stream> stream, peer_id remote_peer,
                                     std::vector<std::byte> initial_bytes = {}) {
  return peer_session(std::move(stream), std::move(remote_peer), std::move(initial_bytes));
}

// close() on a session given up by its owner.
asio::awaitable<void> close_session(peer_session session);

}  // namespace cvn::transport
