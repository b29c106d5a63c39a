#pragma once
// multistream-select 1.0.0 as the relay client speaks it: the messages and
// how each side reads what the other sent. Pure functions with no I/O; the
// stream side is in relay_wire.hpp. A message is one length-prefixed body:
// the header line, a protocol id followed by a newline, or "na\n".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cvn/types/result.hpp"

namespace cvn::transport {

inline constexpr std::string_view multistream_header = "/multistream/1.0.0\n";
inline constexpr std::string_view multistream_na = "na\n";

enum class multistream_mode { strict, optional };
enum class multistream_outcome { accepted, refused };

// The dialer's check of the echoed header: nothing when it is the header,
// else the failure detail ("unexpected header echo ...").
std::optional<std::string> check_header_echo(std::span<const std::byte> echo);

// The dialer's reading of the listener's reply to its proposal of
// `protocol`: the proposal echoed is accepted; "na\n" is refused in the
// optional mode; anything else fails with its detail ("relay refused
// protocol ...", "unexpected multistream reply for ...").
result<multistream_outcome, std::string> read_multistream_reply(std::string_view protocol,
                                                                std::span<const std::byte> reply,
                                                                multistream_mode mode);

// The listener's checks: the first message must be the header; the
// proposal matches when it is exactly `protocol` and a newline (an empty
// `protocol` matches nothing, which is how a stream is refused).
bool is_multistream_header(std::span<const std::byte> message);
bool proposes(std::span<const std::byte> proposal, std::string_view protocol);
// The failure detail of a proposal the listener refused.
std::string unexpected_proposal_text(std::span<const std::byte> proposal, std::string_view protocol);

}  // namespace cvn::transport
