#pragma once
// The messages of relay admission on "/cvn/relay-ticket/1": the request that
// carries the ticket and the relay's status answer. Pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cvn/transport/transport_error.hpp"

namespace cvn::transport {

inline constexpr std::string_view relay_admission_protobuf_context = "relay admission protobuf";

// The request body: 08 00, 12, the ticket length, the ticket bytes.
std::vector<std::byte> encode_admission_request(std::string_view ticket);

// The relay's status code. Stricter than the HOP decoder: unknown, repeated
// and wrongly typed fields are refused.
transport_result<std::int32_t> decode_admission_status(std::span<const std::byte> body);

}  // namespace cvn::transport
