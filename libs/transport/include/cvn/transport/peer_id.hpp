#pragma once
// A libp2p peer id: a multihash (varint hash code, varint digest length, the
// digest). Ours is the identity multihash of the protobuf-encoded Ed25519
// key; relays and other peers may use other hash codes, so any multihash with
// a digest of at most 64 bytes is a peer id. Its text is base58.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/result.hpp"

namespace cvn::transport {

inline constexpr std::size_t max_peer_id_digest_bytes = 64;

enum class peer_id_errc {
  not_base58 = 1,      // the text is not base58
  malformed_multihash, // the bytes are not one multihash in minimal form
  digest_too_long,     // the digest is over max_peer_id_digest_bytes
};

constexpr std::string_view display_text(peer_id_errc e) noexcept {
  switch (e) {
    case peer_id_errc::not_base58: return "peer id is not base58";
    case peer_id_errc::malformed_multihash: return "peer id is not a multihash";
    case peer_id_errc::digest_too_long: return "peer id digest is longer than 64 bytes";
  }
  return "unknown peer id error";
}

struct peer_id_error {
  peer_id_errc code;
  std::string detail;  // the base58 decoder's text, for not_base58
  std::string text() const;
};

class peer_id {
 public:
  // The identity multihash of the key: 00 24 08 01 12 20 and the 32 bytes.
  static peer_id from_ed25519_key(const identity::ed25519_public_key& key);
  static result<peer_id, peer_id_error> from_bytes(std::span<const std::uint8_t> bytes);
  static result<peer_id, peer_id_error> from_text(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::string to_text() const;

  // Equal bytes mean the same hash code, digest length and digest: the
  // parser accepts only minimal varints.
  friend bool operator==(const peer_id&, const peer_id&) = default;

 private:
  explicit peer_id(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace cvn::transport
