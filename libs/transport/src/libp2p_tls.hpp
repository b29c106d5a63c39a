#pragma once
// The libp2p TLS handshake's certificates: each endpoint makes a fresh
// ECDSA P-256 key and a self-signed certificate carrying the identity key's
// signed extension; each side checks the other's and derives its identity key.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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

// How long a certificate that passed the check is taken as passed.
inline constexpr std::chrono::minutes verified_certificate_hold{10};
inline constexpr std::size_t max_verified_certificates = 256;

// Peer certificates that passed verify_libp2p_certificate, by their exact
// DER bytes. A peer presents one certificate on every connection (one per
// identity and process), and the check costs a decoding of it and two
// signature checks, a good part of a handshake's work; the TLS handshake
// still proves on every connection that the peer holds the certificate's
// key. An entry serves for verified_certificate_hold, and never past the
// certificate's validity. Any thread may call verify.
class verified_certificates {
 public:
  result<ed25519_public_key, std::string> verify(std::span<const std::uint8_t> der,
                                                 std::chrono::system_clock::time_point now);

 private:
  struct entry {
    std::vector<std::uint8_t> der;
    ed25519_public_key identity;
    std::chrono::system_clock::time_point good_until;
  };
  std::mutex mutex_;  // guards entries_; held only to look up or add
  std::deque<entry> entries_;  // oldest first
};

// The process's table, shared by all its endpoints.
verified_certificates& verified_peer_certificates();

// The certificate's DER form (tests and tools).
result<std::string, std::string> certificate_pem_to_der(const std::string& pem);

}  // namespace cvn::transport::detail
