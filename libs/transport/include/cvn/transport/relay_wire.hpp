#pragma once
// The stream side of a circuit relay exchange: reading length-prefixed
// messages through a buffer, multistream-select 1.0.0 on both sides, and the
// hand-over of a relayed stream to a peer session.
//
// A relay_stream is owned by one task; its operations are awaited one after
// another and never overlap. Every wait of an exchange is bounded by one
// deadline the caller computes once for the whole exchange; an operation
// whose bytes are already buffered succeeds even after that deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/transport/multistream.hpp"
#include "cvn/transport/peer_stream.hpp"
#include "cvn/transport/quic_transport.hpp"
#include "cvn/transport/relay_framing.hpp"

namespace cvn::transport {

// Protocol ids negotiated on relay streams.
inline constexpr std::string_view relay_hop_protocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view relay_stop_protocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view relay_ticket_protocol = "/cvn/relay-ticket/1";

// Body limits of one length-prefixed message, so a message never takes more
// memory than this before it is refused.
inline constexpr std::size_t max_relay_message_bytes = 4096;
inline constexpr std::size_t max_multistream_message_bytes = 16384;
// One refill reads at most this much from the stream.
inline constexpr std::size_t relay_refill_bytes = 2048;

// Contexts of relay protocol errors (see protocol_error).
inline constexpr std::string_view relay_wire_context = "circuit relay wire";
inline constexpr std::string_view relay_stream_context = "circuit relay stream";
inline constexpr std::string_view multistream_context = "multistream-select";

// One bidirectional stream on the relay connection with the read buffer of
// its exchange.
class relay_stream {
 public:
  explicit relay_stream(std::unique_ptr<peer_stream> stream);

  // One length-prefixed message body with its length in 1..=limit.
  asio::awaitable<transport_result<std::vector<std::byte>>> read_message(steady_deadline deadline,
                                                                          std::size_t limit);

  // Writes all the bytes (one or more framed messages) to the sending
  // direction.
  asio::awaitable<transport_result<void>> write(std::vector<std::byte> bytes, steady_deadline deadline);

  // Ends the sending direction after the last message of a one-shot
  // exchange. Again after success: success; after a failure: that failure.
  asio::awaitable<transport_result<void>> finish();

  // Ends the relay exchange: the stream and the bytes read but not consumed,
  // which may already hold the start of the relayed conversation.
  std::pair<std::unique_ptr<peer_stream>, std::vector<std::byte>> into_parts() &&;

  // Bytes read but not consumed (for tests and the hand-over).
  std::span<const std::byte> unconsumed() const noexcept;

 private:
  enum class send_state { open, finished, failed };

  asio::awaitable<transport_result<std::size_t>> refill(steady_deadline deadline);

  std::unique_ptr<peer_stream> stream_;
  std::vector<std::byte> buffer_;
  std::size_t position_ = 0;  // first byte of buffer_ not yet consumed
  send_state send_ = send_state::open;
};

// Dialer side: proposes `protocol` together with the header in one write.
// Strict mode returns accepted or fails; optional mode returns refused on
// exactly "na\n". The caller keeps `stream` alive until this completes.
asio::awaitable<transport_result<multistream_outcome>> multistream_select_outbound(relay_stream& stream,
                                                                                  steady_deadline deadline,
                                                                                  std::string protocol,
                                                                                  multistream_mode mode);

// Listener side: accepts only `protocol`; another proposal is answered "na",
// the sending direction is finished, and it fails.
asio::awaitable<transport_result<void>> multistream_select_inbound(relay_stream& stream, steady_deadline deadline,
                                                                   std::string protocol);

// How long a refused stream may take to send its header and proposal.
inline constexpr std::chrono::seconds stream_refusal_budget{10};

// Refuses a stream the peer opened that nothing here serves: reads the
// multistream header and the proposal, echoes the header, answers "na" and
// finishes. A standard libp2p peer (a relay checking the connection with
// its ping protocol, say) reads that as "not supported" and keeps the
// connection; a reset instead would make it drop the connection.
asio::awaitable<void> refuse_inbound_stream(std::unique_ptr<peer_stream> stream, steady_deadline deadline);

// A stream_handler for quic_connection::stop_accepting that refuses each
// stream on a task of its own on `ex`.
stream_handler multistream_refusal(asio::any_io_executor ex);

}  // namespace cvn::transport
