#pragma once
// The libp2p TLS handshake's certificates: each endpoint makes a fresh
// ECDSA P-256 key and a self-signed certificate carrying the identity key's
// signed extension; each side checks the other's and derives its identity key.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>
#include <span>
#include <string>

#include "cvn/identity/ed25519.hpp"
#include "cvn/transport/signed_key.hpp"
#include "cvn/types/result.hpp"

namespace cvn::transport::detail {

struct certificate_pem {
  std::string certificate;
  std::string private_key;
};

// A fresh certificate key and self-signed certificate for `identity`.
result<certificate_pem, std::string> make_libp2p_certificate(const identity::key_pair& identity);

// What goes into a certificate; tests vary it to make faulty ones.
struct certificate_recipe {
  signed_key extension;
  bool extension_critical = true;
  bool extra_critical_extension = false;  // adds a critical basicConstraints
  // Wide validity: the libp2p handshake does not rely on it, and the clocks
  // of peers differ.
  const char* not_before = "19750101000000Z";
  const char* not_after = "40960101000000Z";
};

// A fresh P-256 key and a certificate made from `recipe`, self-signed.
// The signature over the certificate key is the caller's: `sign` gets the
// handshake message and returns the signature for the extension.
result<certificate_pem, std::string> make_certificate(
    certificate_recipe recipe, const std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>& sign);

// Checks a peer's DER certificate: well-formed, inside its validity period,
// signed by its own key, no critical extension but ours, and our extension
// signed by the identity key it carries. Yields that identity key.
result<ed25519_public_key, std::string> verify_libp2p_certificate(std::span<const std::uint8_t> der);

// The certificate's DER form (tests and tools).
result<std::string, std::string> certificate_pem_to_der(const std::string& pem);

}  // namespace cvn::transport::detail
