/*
 * Builds and parses peer ids held as multihash bytes: a varint code, a varint digest length and
 * exactly that many digest bytes. The text form goes through base58, with the decoder bounded by
 * the longest input that two varints and the largest digest allow, and then through the same byte
 * checks as raw input. An Ed25519 key becomes an id as a fixed six-byte prefix followed by the
 * key's bytes.
 */
#include "cvn/transport/peer_id.hpp"

#include <optional>

#include "cvn/identity/base58.hpp"

namespace cvn::transport {
namespace {

// A minimal unsigned varint of at most 9 bytes (multihash codes and lengths).
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9 && i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    // Each byte adds seven bits, lowest group first: 0xac 0x02 gives 0x2c from the first byte and
    // 2 << 7 from the second, 300 in all, and consumes both bytes.
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A zero final byte after the first adds nothing, so padded forms such as 0x80 0x00 for zero
      // are refused; the caller's view is advanced only on success.
      if (i > 0 && b == 0) return std::nullopt;  // not minimal
      in = in.subspan(i + 1);
      return v;
    }
  }
  // Reached on empty input, on input that ends before a byte without the continuation bit, and
  // when nine bytes in a row carry that bit.
  return std::nullopt;
}

}  // namespace

std::string peer_id_error::text() const {
  std::string out(display_text(code));
  if (!detail.empty()) out.append(": ").append(detail);
  return out;
}

peer_id peer_id::from_ed25519_key(const identity::ed25519_public_key& key) {
  std::vector<std::uint8_t> b{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  b.insert(b.end(), key.begin(), key.end());
  return peer_id(std::move(b));
}

result<peer_id, peer_id_error> peer_id::from_bytes(std::span<const std::uint8_t> bytes) {
  auto rest = bytes;
  auto code = read_varint(rest);
  // The length is read only after a code was read, and each successful read moves rest past its
  // bytes.
  auto len = code ? read_varint(rest) : std::nullopt;
  if (!code || !len) return unexpected(peer_id_error{peer_id_errc::malformed_multihash, {}});
  // The length limit is checked before the size match, so an oversized digest gets its own error
  // code instead of malformed_multihash.
  if (*len > max_peer_id_digest_bytes) return unexpected(peer_id_error{peer_id_errc::digest_too_long, {}});
  if (rest.size() != *len) return unexpected(peer_id_error{peer_id_errc::malformed_multihash, {}});
  // The id keeps the whole input, prefix included, so to_text encodes the same multihash again.
  return peer_id(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

result<peer_id, peer_id_error> peer_id::from_text(std::string_view text) {
  // 2 varints of at most 9 bytes each and the digest.
  auto raw = identity::base58_decode(text, 2 * 9 + max_peer_id_digest_bytes);
  if (!raw) return unexpected(peer_id_error{peer_id_errc::not_base58, identity::describe(raw.error())});
  // An empty decode is refused here, because read_varint would also fail on it but this keeps the
  // error code explicit.
  if (raw->empty()) return unexpected(peer_id_error{peer_id_errc::malformed_multihash, {}});
  return from_bytes(*raw);
}

std::string peer_id::to_text() const { return identity::base58_encode(bytes_); }

}  // namespace cvn::transport
