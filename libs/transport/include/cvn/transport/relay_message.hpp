#pragma once
// Circuit relay v2 protobuf messages: the field scanner shared by every relay
// message, HOP and STOP with exactly the fields this node encodes and
// decodes, the relay status codes, and the debug text of the messages.
// Pure functions; bodies are framed by encode_length_prefixed (relay_wire).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cvn/transport/transport_error.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_protobuf_context = "circuit relay protobuf";

using relay_bytes = std::vector<std::byte>;

// One field of a scanned message; number is never 0.
struct protobuf_field {
  std::uint64_t number = 0;
  std::variant<std::uint64_t, relay_bytes> value;  // varint or length-delimited

  friend bool operator==(const protobuf_field&, const protobuf_field&) = default;
};

// Every field in message order, repeated and unknown ones included. Refuses
// wire types other than varint and length-delimited.
transport_result<std::vector<protobuf_field>> decode_protobuf_fields(std::span<const std::byte> in);

// The last varint field `number`, or nullopt.
std::optional<std::uint64_t> last_varint(const std::vector<protobuf_field>& fields, std::uint64_t number);
// The last length-delimited field `number`, or nullptr.
const relay_bytes* last_bytes(const std::vector<protobuf_field>& fields, std::uint64_t number);

// Relay status codes.
namespace relay_status {
inline constexpr std::int32_t ok = 100;
inline constexpr std::int32_t reservation_refused = 200;
inline constexpr std::int32_t resource_limit_exceeded = 201;
inline constexpr std::int32_t permission_denied = 202;
inline constexpr std::int32_t connection_failed = 203;
inline constexpr std::int32_t no_reservation = 204;
inline constexpr std::int32_t malformed_message = 400;
inline constexpr std::int32_t unexpected_message = 401;
}  // namespace relay_status

// "name(code)" for a known code, "unknown_status(code)" otherwise.
std::string relay_status_name(std::int32_t code);

// Held as announced: expire in Unix seconds, addrs as raw multiaddr bytes,
// neither validated here.
struct reservation_terms {
  std::uint64_t expire = 0;
  std::vector<relay_bytes> addrs;
  friend bool operator==(const reservation_terms&, const reservation_terms&) = default;
};

// 64 bits without a range check, although peers declare the duration as 32.
struct circuit_limits {
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const circuit_limits&, const circuit_limits&) = default;
};

struct hop_reserve {
  friend bool operator==(const hop_reserve&, const hop_reserve&) = default;
};
struct hop_connect {
  relay_bytes dst;  // destination peer id bytes
  friend bool operator==(const hop_connect&, const hop_connect&) = default;
};
struct hop_status {
  std::int32_t code = 0;
  std::optional<reservation_terms> reservation;
  std::optional<circuit_limits> limit;
  friend bool operator==(const hop_status&, const hop_status&) = default;
};
using hop_message = std::variant<hop_reserve, hop_connect, hop_status>;

struct stop_connect {
  relay_bytes src;  // source peer id bytes, unchecked here
  std::optional<circuit_limits> limit;
  friend bool operator==(const stop_connect&, const stop_connect&) = default;
};
struct stop_status {
  std::int32_t code = 0;
  friend bool operator==(const stop_status&, const stop_status&) = default;
};
using stop_message = std::variant<stop_connect, stop_status>;

relay_bytes encode_hop_message(const hop_message& m);
transport_result<hop_message> decode_hop_message(std::span<const std::byte> in);
relay_bytes encode_stop_message(const stop_message& m);
transport_result<stop_message> decode_stop_message(std::span<const std::byte> in);

// One-line debug text, e.g. `Connect { dst: [0, 36, 8, 1] }`, used in
// "unexpected hop message {}" and "unexpected stop message {}".
std::string debug_text(const hop_message& m);
std::string debug_text(const stop_message& m);

}  // namespace cvn::transport
