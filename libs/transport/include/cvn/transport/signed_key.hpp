#pragma once
// The libp2p public key extension of a peer's TLS certificate: DER
// SEQUENCE { OCTET STRING public_key, OCTET STRING signature }, where
// public_key is the protobuf-encoded identity key and signature is that key's
// signature over libp2p_tls_signature_prefix followed by the DER
// SubjectPublicKeyInfo of the certificate's own key. No I/O here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/result.hpp"

namespace cvn::transport {

inline constexpr std::string_view libp2p_extension_oid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view libp2p_tls_signature_prefix = "libp2p-tls-handshake:";
// Bounds the parser: a real key and signature are a few hundred bytes.
inline constexpr std::size_t max_signed_key_field_bytes = 4096;
// The protobuf key type of Ed25519 identity keys.
inline constexpr std::uint64_t ed25519_key_type = 1;
inline constexpr std::size_t ed25519_key_bytes = 32;

enum class signed_key_errc {
  malformed_der = 1,     // not SEQUENCE { OCTET STRING, OCTET STRING } in DER
  too_large,             // a field is over max_signed_key_field_bytes
  malformed_public_key,  // the public key is not a libp2p protobuf key
  unsupported_key_type,  // the identity key is not Ed25519
};

constexpr std::string_view display_text(signed_key_errc e) noexcept {
  switch (e) {
    case signed_key_errc::malformed_der: return "the libp2p key extension is not well-formed DER";
    case signed_key_errc::too_large: return "a field of the libp2p key extension is too large";
    case signed_key_errc::malformed_public_key: return "the libp2p public key is not a well-formed key record";
    case signed_key_errc::unsupported_key_type: return "the libp2p identity key is not an Ed25519 key";
  }
  return "unknown key extension error";
}

struct signed_key {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;

  friend bool operator==(const signed_key&, const signed_key&) = default;
};

using identity::ed25519_public_key;

result<signed_key, signed_key_errc> decode_signed_key(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> encode_signed_key(const signed_key& key);

// The Ed25519 key in a protobuf PublicKey { KeyType type = 1; bytes data = 2; }.
// Each field must appear once; unknown fields are refused.
result<ed25519_public_key, signed_key_errc> decode_libp2p_public_key(std::span<const std::uint8_t> protobuf);
// 08 01 12 20 followed by the 32 key bytes.
std::vector<std::uint8_t> encode_libp2p_public_key(const ed25519_public_key& key);

}  // namespace cvn::transport
