/*
 * Encodes and decodes a signed key as a DER SEQUENCE (tag 0x30) that holds two OCTET STRINGs (tag
 * 0x04): the public key, then the signature. It also parses and writes the protobuf-style wrapper
 * around an ed25519 public key. The readers take a span by reference and consume what they parse,
 * so successive calls walk through the input.
 */
#include "cvn/transport/signed_key.hpp"

#include <optional>

namespace cvn::transport {
namespace {

// One DER TLV: tag, then a definite length in its shortest form.
struct tlv {
  std::uint8_t tag;
  std::span<const std::uint8_t> value;
};

// On success, `in` is advanced past the element. On failure, `in` is left untouched. Example: 0x04
// 0x81 0xC8 gives n=1, len=200, header=3.
std::optional<tlv> read_tlv(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return std::nullopt;  // over 64 KiB is never ours
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // Example: 0x81 0x7F is refused, because 127 fits in the one-byte form.
    if (len < 0x80 || (n == 2 && len < 0x100)) return std::nullopt;  // not the shortest form
    header += n;
  }
  // Cannot underflow, since `in.size() >= header` was checked above.
  if (in.size() - header < len) return std::nullopt;
  tlv out{tag, in.subspan(header, len)};
  in = in.subspan(header + len);
  return out;
}

// Writes the shortest length form, matching what `read_tlv` accepts. Example: a 300-byte value
// gets 0x82 0x01 0x2C.
void write_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
  out.push_back(tag);
  const std::size_t n = value.size();
  if (n < 0x80) {
    out.push_back(std::uint8_t(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(std::uint8_t(n));
  } else {
    out.push_back(0x82);
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Reads a little-endian base-128 varint of at most 10 bytes. Bytes read before a failure stay
// consumed.
std::optional<std::uint64_t> read_key_varint(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

}  // namespace

// The whole input must be exactly one SEQUENCE with no trailing bytes, and it must contain exactly
// the key and then the signature.
result<signed_key, signed_key_errc> decode_signed_key(std::span<const std::uint8_t> der) {
  auto seq = read_tlv(der);
  if (!seq || seq->tag != 0x30 || !der.empty()) return unexpected(signed_key_errc::malformed_der);
  auto inner = seq->value;
  auto key = read_tlv(inner);
  if (!key || key->tag != 0x04) return unexpected(signed_key_errc::malformed_der);
  auto sig = read_tlv(inner);
  if (!sig || sig->tag != 0x04 || !inner.empty()) return unexpected(signed_key_errc::malformed_der);
  if (key->value.size() > max_signed_key_field_bytes || sig->value.size() > max_signed_key_field_bytes)
    return unexpected(signed_key_errc::too_large);
  return signed_key{{key->value.begin(), key->value.end()}, {sig->value.begin(), sig->value.end()}};
}

std::vector<std::uint8_t> encode_signed_key(const signed_key& key) {
  std::vector<std::uint8_t> inner;
  write_tlv(inner, 0x04, key.public_key);
  write_tlv(inner, 0x04, key.signature);
  std::vector<std::uint8_t> out;
  write_tlv(out, 0x30, inner);
  return out;
}

// Fields may come in either order, but each at most once. A repeated or unknown field fails the
// whole parse.
result<ed25519_public_key, signed_key_errc> decode_libp2p_public_key(std::span<const std::uint8_t> in) {
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  while (!in.empty()) {
    auto tag = read_key_varint(in);
    if (!tag) return unexpected(signed_key_errc::malformed_public_key);
    if (*tag == 0x08 && !type) {
      type = read_key_varint(in);
      if (!type) return unexpected(signed_key_errc::malformed_public_key);
    } else if (*tag == 0x12 && !data) {
      auto len = read_key_varint(in);
      // The length is checked against the remaining bytes before slicing.
      if (!len || *len > in.size()) return unexpected(signed_key_errc::malformed_public_key);
      data = in.subspan(0, *len);
      in = in.subspan(*len);
    } else {
      return unexpected(signed_key_errc::malformed_public_key);
    }
  }
  if (!type || !data) return unexpected(signed_key_errc::malformed_public_key);
  if (*type != ed25519_key_type) return unexpected(signed_key_errc::unsupported_key_type);
  if (data->size() != ed25519_key_bytes) return unexpected(signed_key_errc::malformed_public_key);
  ed25519_public_key out;
  std::copy(data->begin(), data->end(), out.begin());
  return out;
}

std::vector<std::uint8_t> encode_libp2p_public_key(const ed25519_public_key& key) {
  // Protobuf framing: field 1 as a varint, then the length prefix of field 2, followed by the raw
  // key bytes.
  std::vector<std::uint8_t> out{0x08, 0x01, 0x12, 0x20};
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

}  // namespace cvn::transport
