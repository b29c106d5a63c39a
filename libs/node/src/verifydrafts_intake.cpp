/*
 * Reads the optional lease and pin carrier frames that may come before a session's first round
 * frame, and sends session-level reject, rejection and cancel frames. read_session_carriers starts
 * from the frame already received. It takes at most one lease and then at most one pin, in that
 * order, and receives one further frame after each. It returns what it found together with the
 * first frame that is neither. The send helpers reduce a send to success or failure and discard
 * the error detail.
 */
#include "cvn/node/verifydrafts_intake.hpp"

#include "cvn/session/protocol.hpp"

namespace cvn::node {

namespace {

using json = nlohmann::json;

// The frame after a carrier: a time-out, or any other failure to receive.
asio::awaitable<result<json, carrier_failure>> next_carrier_frame(std::chrono::steady_clock::duration io_limit,
                                                                  verify_wire& wire) {
  // This reads straight from the session rather than through verify_wire::recv_frame, so a frame
  // held in the wire's put-back slot is not returned here.
  auto got = co_await vd_recv_frame(wire.session(), io_limit);
  if (!got)
    co_return unexpected(got.error().code == wire_errc::timeout ? carrier_failure::timeout : carrier_failure::wire);
  co_return std::move(*got);
}

asio::awaitable<bool> send(std::chrono::steady_clock::duration io_limit, verify_wire& wire, json value) {
  auto sent = co_await wire.send_frame(io_limit, std::move(value));
  co_return bool(sent);
}

}  // namespace

asio::awaitable<result<session_carriers, carrier_failure>> read_session_carriers(
    std::chrono::steady_clock::duration io_limit, json first, verify_wire& wire) {
  session_carriers out;
  json current = std::move(first);

  // A lease is only recognised in the first frame, and a second lease straight after it is out of
  // order; a lease arriving after a pin is not matched here and comes back as next_frame.
  if (session::match_lease_field(current)) {
    auto lease = session::read_session_lease(current);
    if (!lease) co_return unexpected(carrier_failure::invalid_lease);
    out.lease = std::move(lease->lease);
    auto next = co_await next_carrier_frame(io_limit, wire);
    if (!next) co_return unexpected(next.error());
    if (session::match_lease_field(*next)) co_return unexpected(carrier_failure::out_of_order);
    current = std::move(*next);
  }

  if (session::match_pin_field(current)) {
    // The size is measured on the serialised frame before the schema is read, so an oversized pin
    // reports too_large even if its schema is also wrong.
    if (session::verify_drafts_to_json(current).size() > session::max_record_bytes) {
      co_return unexpected(carrier_failure::too_large);
    }
    auto pin = session::read_pin_carrier(current);
    if (!pin) co_return unexpected(carrier_failure::schema);
    out.pin = std::move(*pin);
    auto next = co_await next_carrier_frame(io_limit, wire);
    if (!next) co_return unexpected(next.error());
    if (session::match_pin_field(*next)) co_return unexpected(carrier_failure::out_of_order);
    current = std::move(*next);
  }

  // When neither carrier matched, this is the first frame unchanged.
  out.next_frame = std::move(current);
  co_return out;
}

// Whether the reject was sent is discarded, so the caller cannot tell a delivered reject from a
// lost one.
asio::awaitable<void> send_session_reject(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                          std::string session_id, std::string protocol_version,
                                          session_reject_reason reason) {
  auto value = session::session_reject_value({std::move(session_id), std::move(protocol_version), reason});
  (void)co_await send(io_limit, wire, std::move(value));
}

// Returns true only when the rejection frame was written within io_limit.
asio::awaitable<bool> send_rejection_frame(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                           session::rejection_frame frame) {
  auto value = session::rejection_frame_value(frame);
  co_return co_await send(io_limit, wire, std::move(value));
}

asio::awaitable<bool> send_cancel_round(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                        session::cancel_round_frame frame) {
  auto value = session::cancel_round_value(frame);
  co_return co_await send(io_limit, wire, std::move(value));
}

}  // namespace cvn::node
