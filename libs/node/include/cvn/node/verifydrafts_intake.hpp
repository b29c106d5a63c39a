#pragma once
// The verifier's intake of the frames that open a cooperative session, and
// its three refusal senders.
//
// Before its offer a requester sends up to two carriers: a lease carrier
// (its eligibility lease) and then a pin carrier (the signed prompt to
// pin). read_session_carriers reads them in that order and returns them
// with the frame that followed, normally the offer, unread. It only reads
// and sorts: the lease, the pin carrier and the offer are checked by the
// session gate and the verifier session. It sends nothing.
//
// Each call runs in the task of the session that owns the wire and borrows
// the wire: the caller awaits it at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/node/verifydrafts_wire.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

struct session_carriers {
  std::optional<std::string> lease;              // the lease carrier's token, when one came
  std::optional<session::wire_pin_carrier> pin;  // the pin carrier, when one came
  nlohmann::json next_frame;                     // the first frame that is no carrier, unread
};

// Why the intake stopped. Nothing is sent to the peer for any of them.
enum class carrier_failure {
  invalid_lease = 1,  // a lease carrier that does not read
  schema,             // a pin carrier that does not read
  too_large,          // a pin carrier whose compact JSON is over 262144 bytes
  out_of_order,       // a second lease carrier, or a second pin carrier, right after the first
  timeout,            // no frame within the limit after a carrier
  wire,               // the stream closed or failed after a carrier
};

constexpr std::string_view display_text(carrier_failure f) noexcept {
  switch (f) {
    case carrier_failure::invalid_lease: return "the lease carrier does not read";
    case carrier_failure::schema: return "the pin carrier does not read";
    case carrier_failure::too_large: return "the pin carrier is larger than a frame";
    case carrier_failure::out_of_order: return "a carrier came twice";
    case carrier_failure::timeout: return "no frame came after a carrier";
    case carrier_failure::wire: return "the stream failed after a carrier";
  }
  return "carrier intake failed";
}

// `first` is the session's first frame, already received; at most two more
// frames are received, each within `io_limit`. A lease carrier is
// recognised only first: one after the pin carrier is returned as the next
// frame.
asio::awaitable<result<session_carriers, carrier_failure>> read_session_carriers(
    std::chrono::steady_clock::duration io_limit, nlohmann::json first, verify_wire& wire);

// Sends a SessionReject echoing the refused offer's (or pin carrier's)
// session id and protocol version. A failed send is not reported.
asio::awaitable<void> send_session_reject(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                          std::string session_id, std::string protocol_version,
                                          session_reject_reason reason);

// Send one frame each; true when it went out.
asio::awaitable<bool> send_rejection_frame(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                           session::rejection_frame frame);
asio::awaitable<bool> send_cancel_round(std::chrono::steady_clock::duration io_limit, verify_wire& wire,
                                        session::cancel_round_frame frame);

}  // namespace cvn::node
