/*
 * Runs an optional ticket admission with a relay over the relay_connection interface, which
 * relay_connection_over implements by forwarding to a quic_connection. relay_admission takes a
 * ticket from the caller's source and negotiates the ticket protocol on a fresh stream from
 * open_relay_stream. It then writes one length-prefixed request, closes its sending side and reads
 * one status reply. The result is an error, an empty optional when no admission took place, or an
 * expiry in Unix seconds once the relay answered ok.
 */
#include "cvn/transport/relay_admission.hpp"

#include "cvn/eligibility/relay_ticket.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/transport/quic_transport.hpp"
#include "cvn/transport/relay_message.hpp"

namespace cvn::transport {
namespace {

class quic_relay_connection final : public relay_connection {
 public:
  explicit quic_relay_connection(std::shared_ptr<quic_connection> c) : c_(std::move(c)) {}
  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> open_stream(steady_deadline until) override {
    co_return co_await c_->open_stream(until);
  }
  asio::awaitable<transport_result<std::unique_ptr<peer_stream>>> accept_stream(steady_deadline until) override {
    co_return co_await c_->accept_stream(until);
  }
  // The QUIC connection's stop_accepting is given a multistream_refusal built on that connection's
  // own executor.
  void stop_accepting() override { c_->stop_accepting(multistream_refusal(c_->get_executor())); }

 private:
  std::shared_ptr<quic_connection> c_;
};

}  // namespace

std::shared_ptr<relay_connection> relay_connection_over(std::shared_ptr<quic_connection> connection) {
  return std::make_shared<quic_relay_connection>(std::move(connection));
}

asio::awaitable<transport_result<relay_stream>> open_relay_stream(std::shared_ptr<relay_connection> connection,
                                                                  steady_deadline deadline) {
  auto s = co_await connection->open_stream(deadline);
  if (!s) {
    // Timeouts pass through unchanged so callers can still test errc::timeout; any other failure
    // becomes a protocol error under the stream-open context.
    if (s.error().code == errc::timeout) co_return unexpected(s.error());
    co_return unexpected(protocol_error(relay_stream_open_context, display_text(s.error())));
  }
  co_return relay_stream(std::move(*s));
}

std::optional<std::int64_t> relay_ticket_expiry_secs(std::string_view ticket) {
  // A ticket that does not parse and one without an expiry both give nullopt.
  auto parsed = eligibility::parse_relay_ticket(ticket);
  if (!parsed) return std::nullopt;
  auto expiry = eligibility::relay_ticket_expiry(parsed->ticket);
  if (!expiry) return std::nullopt;
  return identity::unix_seconds(*expiry);
}

asio::awaitable<transport_result<std::optional<std::int64_t>>> relay_admission(
    std::shared_ptr<relay_connection> connection, relay_ticket_source tickets, steady_deadline deadline) {
  using out_t = std::optional<std::int64_t>;
  std::optional<std::string> ticket;
  // A missing source, an empty std::function, or a source returning nullopt all skip admission and
  // succeed with an empty optional, before any stream is opened.
  if (tickets && *tickets) ticket = (*tickets)();
  if (!ticket) co_return out_t{};

  auto stream = co_await open_relay_stream(std::move(connection), deadline);
  if (!stream) co_return unexpected(stream.error());
  auto negotiated = co_await multistream_select_outbound(*stream, deadline, std::string(relay_ticket_protocol),
                                                         multistream_mode::optional);
  if (!negotiated) co_return unexpected(negotiated.error());
  // In optional mode a relay that refuses the ticket protocol is not an error: the caller goes on
  // unadmitted.
  if (*negotiated == multistream_outcome::refused) co_return out_t{};

  if (auto w = co_await stream->write(encode_length_prefixed(encode_admission_request(*ticket)), deadline); !w)
    co_return unexpected(w.error());
  // Finishing the sending direction ends the request before the single status reply is read.
  if (auto f = co_await stream->finish(); !f) co_return unexpected(f.error());
  auto body = co_await stream->read_message(deadline, max_relay_message_bytes);
  if (!body) co_return unexpected(body.error());
  auto code = decode_admission_status(*body);
  if (!code) co_return unexpected(code.error());
  if (*code != relay_status::ok)
    co_return unexpected(
        protocol_error(relay_admission_context, "relay refused admission: " + relay_status_name(*code)));
  // A ticket whose expiry cannot be read still counts as admitted and reports 0, which differs
  // from the empty optional of the skipped cases.
  co_return out_t{relay_ticket_expiry_secs(*ticket).value_or(0)};
}

}  // namespace cvn::transport
