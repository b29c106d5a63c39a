#pragma once
// The two names derived from a node's Ed25519 public key: the installation
// id that names it to the hub, in receipts, tickets and leases, and the peer
// id text that names it on the network. Also the reverse: a peer id text back
// to the key that checks that peer's signatures.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cvn/identity/base58.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/types/result.hpp"

namespace cvn::identity {

// Length of the identity multihash a peer id encodes: 6 prefix bytes
// (identity multihash of 36 bytes holding the protobuf public-key record of
// an Ed25519 key) and the 32 key bytes.
inline constexpr std::size_t peer_id_multihash_size = 38;
// Every peer id text is this long and starts with "12D3KooW".
inline constexpr std::size_t peer_id_text_size = 52;

// Base58 of the SHA-256 of the 32 public-key bytes: 32 to 44 characters.
std::string installation_id_for_key(std::span<const std::uint8_t, ed25519_public_key_size> key);

// Base58 of the 38-byte identity multihash of the key.
std::string peer_id_for_key(std::span<const std::uint8_t, ed25519_public_key_size> key);

enum class peer_id_errc {
  not_base58 = 1,       // the text has a character outside the base58 alphabet
  not_ed25519_multihash,  // wrong length or prefix
  bad_key,              // the key bytes are not a curve point
  not_round_trip,       // re-encoding the key does not give the same text
};

constexpr std::string_view display_text(peer_id_errc e) noexcept {
  switch (e) {
    case peer_id_errc::not_base58: return "peer id is not base58: ";
    case peer_id_errc::not_ed25519_multihash: return "peer id is not an Ed25519 identity multihash";
    case peer_id_errc::bad_key: return "bad key: signature error: Cannot decompress Edwards point";
    case peer_id_errc::not_round_trip: return "peer id does not round-trip the ADR-020 derivation";
  }
  return "unknown error";
}

// A refused peer id. For not_base58 `base58` tells which character failed.
struct peer_id_error {
  peer_id_errc code;
  base58_error base58{base58_errc::invalid_character};

  friend bool operator==(const peer_id_error&, const peer_id_error&) = default;
};

// The full text: display_text of the code, followed for not_base58 by the
// decoder's description of the fault.
std::string describe(const peer_id_error& e);

// Checks, in order: base58, 38 bytes with the Ed25519 identity prefix, key on
// the curve, and that the key's own peer id is exactly `text`.
result<verifying_key, peer_id_error> peer_verifying_key(std::string_view text);

}  // namespace cvn::identity
