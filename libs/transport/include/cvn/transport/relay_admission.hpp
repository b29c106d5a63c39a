#pragma once
// Admission to a relay by ticket: before anything else on a new relay
// connection the node presents the hub's relay admission ticket on a stream
// of its own under "/cvn/relay-ticket/1". A relay that does not know the
// protocol refuses it during negotiation and the node carries on without
// admission.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/relay_admission_message.hpp"
#include "cvn/transport/relay_wire.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_stream_open_context = "circuit relay stream open";
inline constexpr std::string_view relay_admission_context = "relay admission";

// What the relay client asks of an established connection to a relay whose
// peer id the caller has already checked: new outbound streams, and the
// streams the relay opens (inbound circuits, through inbound_stream_source).
class relay_connection : public inbound_stream_source {
 public:
  // A new bidirectional stream, waiting for stream credit until `until`
  // (errc::timeout); errc::io with the connection's text once it failed.
  virtual asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_stream(steady_deadline until) = 0;

  // Ends a waiting accept_stream and every later one with
  // errc::session_closed; streams the relay opens from now on are refused
  // with multistream-select's "na". How the keeper is cancelled without a
  // poll, and how a connection nobody accepts on answers the relay's own
  // probes. Safe from any thread.
  virtual void stop_accepting() = 0;
};

// A relay_connection over an established QUIC connection.
std::shared_ptr<relay_connection> relay_connection_over(std::shared_ptr<quic_connection> connection);

// One new stream on the relay connection as a relay_stream. A connection
// failure is a protocol error with the context "circuit relay stream open".
asio::awaitable<transport_result<relay_stream>> open_relay_stream(std::shared_ptr<relay_connection> connection,
                                                                  steady_deadline deadline);

// The ticket's expires_at plus the two-minute grace, in Unix seconds, or
// nothing when the ticket does not parse. Schedules the next admission only;
// the signature is not checked.
std::optional<std::int64_t> relay_ticket_expiry_secs(std::string_view ticket);

// The admission exchange, bounded as a whole by `deadline`. Nothing when no
// ticket is available (no stream is opened) or the relay refuses the
// protocol; otherwise the accepted ticket's expiry (0 when unreadable). A
// status other than 100 fails.
asio::awaitable<transport_result<std::optional<std::int64_t>>> relay_admission(
    std::shared_ptr<relay_connection> connection, relay_ticket_source tickets, steady_deadline deadline);

}  // namespace cvn::transport
