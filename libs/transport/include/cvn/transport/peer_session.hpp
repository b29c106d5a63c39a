#pragma once
// One conversation with one remote peer over one stream: the stream (or an
// accepted connection whose first inbound stream is taken on first use), the
// bytes read and not yet consumed, and the remote peer. Owned by one task at a
// time; every operation borrows it exclusively and is awaited at once, so no
// lock guards it. Every timeout is the caller's, for that call.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/transport/frame.hpp"
#include "cvn/transport/peer_id.hpp"
#include "cvn/transport/peer_stream.hpp"
#include "cvn/transport/transport_error.hpp"
#include "cvn/types/peer_message.hpp"

namespace cvn::transport {

using std::chrono::steady_clock;

// Reads take at most this much at a time.
inline constexpr std::size_t max_read_chunk_bytes = 8192;
// close_session's waits: for the stream, then for the peer's end.
inline constexpr std::chrono::milliseconds close_stream_wait{500};
inline constexpr std::chrono::seconds close_drain_wait{1};
inline constexpr std::size_t close_drain_chunk_bytes = 256;

// A reader that meets a frame of the other protocol (a serving message
// during a cooperative session, or the reverse) sets it aside for that
// protocol's reader. A peer that keeps sending frames nobody reads must not
// grow these lists without end: beyond this many frames, or this many
// document bytes, in one list the receive fails and the session ends.
inline constexpr std::size_t max_set_aside_frames = 16;
inline constexpr std::size_t max_set_aside_bytes = 1 << 20;

inline constexpr std::string_view control_ping_kind = "ping";
inline constexpr std::string_view control_pong_kind = "pong";
inline constexpr std::size_t ping_nonce_bytes = 16;

// One frame read: exactly one serving-protocol message, or any other
// well-formed JSON document (cooperative verification messages, and objects
// that are not a valid message). In such a document a member given twice
// takes the later value.
using inbound_frame = std::variant<peer_message, nlohmann::json>;

// A ping with 16 fresh random bytes as 32 lowercase hex digits.
peer_message control_ping();
// The pong that answers the ping with `nonce`.
peer_message control_pong(std::string nonce);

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

  // Reads until the buffer holds at least `wanted` bytes, all of it within
  // `timeout` however the bytes are spread over reads.
  asio::awaitable<transport_result<void>> read_frame_exact(std::size_t wanted,
                                                           steady_clock::duration timeout);

  // The next frame's document, whole within `timeout`. A refused length
  // leaves the prefix in the buffer; a timeout keeps the partial frame for
  // the next call.
  asio::awaitable<transport_result<std::string>> read_frame(steady_clock::duration timeout);

  // Writes one frame around bytes that are already a JSON document.
  asio::awaitable<transport_result<void>> write_frame_bytes(std::string document,
                                                            steady_clock::duration timeout);

  // One frame: the serving-protocol message it holds, or else its JSON value.
  asio::awaitable<transport_result<inbound_frame>> decode_peer_message_frame(steady_clock::duration timeout);

  asio::awaitable<transport_result<void>> send_peer_message(peer_message message, steady_clock::duration timeout);
  asio::awaitable<transport_result<void>> send_json_frame(nlohmann::json value, steady_clock::duration timeout);

  // The next serving-protocol message. JSON documents that arrive meanwhile
  // are kept for recv_json_frame; pings are answered and never returned.
  // The limit covers the whole call, answered pings included; a frame cut
  // off by it stays buffered whole for the next call. Fails when a list of
  // frames kept for the other reader would pass its bound.
  asio::awaitable<transport_result<peer_message>> recv_peer_message(steady_clock::duration timeout);
  // The mirror image: the next plain JSON document, messages kept for
  // recv_peer_message, pings answered. A document already kept is returned
  // even with a zero limit.
  asio::awaitable<transport_result<nlohmann::json>> recv_json_frame(steady_clock::duration timeout);

  // Waits until the peer sends more than the buffer holds, ends its
  // direction or fails, within `timeout`: what arrives stays in the buffer
  // for the next read. Success means bytes came; an end with nothing
  // buffered is errc::session_closed. The one call that may run while a
  // send is under way on this session, for an owner that writes and must
  // also learn that the peer has gone: it touches only the receiving
  // direction and the buffer, which sends never use. No other read may run
  // meanwhile.
  asio::awaitable<transport_result<void>> wait_inbound(steady_clock::duration timeout);

  // Sends `count` pings one after the other and returns each round trip, in
  // order. Messages other than the awaited pong are dropped. The node turns
  // the samples into its round-trip summary.
  asio::awaitable<transport_result<std::vector<steady_clock::duration>>> probe_rtt(std::size_t count,
                                                                                  steady_clock::duration timeout);

  // Finishes the sending direction, drains the peer's direction for at most
  // close_drain_wait and releases the stream. Never fails.
  asio::awaitable<void> close();

  std::size_t buffered_bytes() const noexcept { return buffer_.size(); }
  const peer_id& remote_peer() const noexcept { return remote_peer_; }
  // The remote peer id as text, made once when the session is made.
  const std::string& remote_peer_text() const noexcept { return remote_peer_text_; }

 private:
  // Frames kept for the other reader, oldest first, with the document bytes
  // each came in; bounded by max_set_aside_frames and max_set_aside_bytes.
  template <class T>
  struct set_aside_list {
    std::deque<std::pair<T, std::size_t>> frames;
    std::size_t bytes = 0;
  };

  asio::awaitable<transport_result<void>> read_until(std::size_t wanted, steady_deadline until);
  // One frame with the size of its document.
  asio::awaitable<transport_result<std::pair<inbound_frame, std::size_t>>> next_frame(steady_clock::duration timeout);

  template <class T>
  static transport_result<void> set_aside(set_aside_list<T>& list, T frame, std::size_t bytes);
  template <class T>
  static std::optional<T> take_set_aside(set_aside_list<T>& list);

  peer_id remote_peer_;
  std::string remote_peer_text_;
  std::variant<std::unique_ptr<peer_stream>, std::shared_ptr<inbound_stream_source>> stream_;
  frame_buffer buffer_;
  set_aside_list<peer_message> pending_messages_;
  set_aside_list<nlohmann::json> pending_json_;
};

inline peer_session new_peer_session(std::unique_ptr<peer_stream> stream, peer_id remote_peer,
                                     std::vector<std::byte> initial_bytes = {}) {
  return peer_session(std::move(stream), std::move(remote_peer), std::move(initial_bytes));
}

// close() on a session given up by its owner.
asio::awaitable<void> close_session(peer_session session);

}  // namespace cvn::transport
