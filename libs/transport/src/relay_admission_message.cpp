/*
 * Encodes the admission request and strictly decodes the admission status as hand-built protobuf,
 * using the field decoder and uvarint writer from the relay framing and message code.
 */
#include "cvn/transport/relay_admission_message.hpp"

#include "cvn/transport/relay_framing.hpp"
#include "cvn/transport/relay_message.hpp"

namespace cvn::transport {
namespace {

// The largest int32, so every accepted code fits the std::int32_t result.
constexpr std::uint64_t max_admission_code = 2147483647;

transport_error admission_pb_error(std::string_view detail) {
  return protocol_error(relay_admission_protobuf_context, detail);
}

}  // namespace

std::vector<std::byte> encode_admission_request(std::string_view ticket) {
  std::vector<std::byte> out;
  out.reserve(ticket.size() + 6);
  // Tag 0x08 is field 1 as a varint, here with value 0; tag 0x12 is field 2 length-delimited,
  // followed by the ticket length and bytes: a 5-byte ticket gives 08 00 12 05 and then the 5
  // bytes.
  out.push_back(std::byte{0x08});
  out.push_back(std::byte{0x00});
  out.push_back(std::byte{0x12});
  append_uvarint(out, ticket.size());
  const auto b = std::as_bytes(std::span(ticket.data(), ticket.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

transport_result<std::int32_t> decode_admission_status(std::span<const std::byte> body) {
  auto fields = decode_protobuf_fields(body);
  if (!fields) return unexpected(fields.error());
  bool typed = false;
  std::optional<std::uint64_t> code;
  for (const auto& f : *fields) {
    const auto* v = std::get_if<std::uint64_t>(&f.value);
    // Field 1 must be the varint 1 and appear once; a bytes-typed field 1 or 3, or any other field
    // number, is rejected rather than skipped.
    if (f.number == 1 && v) {
      if (*v != 1 || typed) return unexpected(admission_pb_error("unexpected admission type"));
      typed = true;
    } else if (f.number == 3 && v) {
      if (code) return unexpected(admission_pb_error("duplicate admission code"));
      code = *v;
    } else {
      return unexpected(admission_pb_error("unknown or wrongly-typed admission field"));
    }
  }
  if (!typed) return unexpected(admission_pb_error("admission status without type"));
  if (!code) return unexpected(admission_pb_error("admission status without code"));
  if (*code > max_admission_code) return unexpected(admission_pb_error("admission code out of range"));
  return static_cast<std::int32_t>(*code);
}

}  // namespace cvn::transport
