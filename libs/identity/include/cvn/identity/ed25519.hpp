#pragma once
// Ed25519 (RFC 8032) keys of this node and of its peers: a key pair made from
// a 32-byte seed, signing, and a public key that has been checked to be a
// point of the curve before anything is verified with it. OpenSSL does the
// curve arithmetic; its headers stay in src/.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "cvn/types/result.hpp"

struct evp_pkey_st;  // OpenSSL's key object, kept out of this header

namespace cvn::identity {

inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

using ed25519_seed = std::array<std::uint8_t, ed25519_seed_size>;
using ed25519_public_key = std::array<std::uint8_t, ed25519_public_key_size>;
using ed25519_signature = std::array<std::uint8_t, ed25519_signature_size>;

enum class key_errc {
  not_on_curve = 1,        // the 32 bytes do not decode to a point of the curve
  random_source_failed,    // the system's secure random source gave no bytes
  signing_failed,          // the crypto library refused to sign (never for a valid key)
};

constexpr std::string_view display_text(key_errc e) noexcept {
  switch (e) {
    case key_errc::not_on_curve: return "Cannot decompress Edwards point";
    case key_errc::random_source_failed: return "the system random source failed";
    case key_errc::signing_failed: return "signature operation failed";
  }
  return "unknown error";
}

// True when the 32 bytes are the canonical encoding of a point of the
// Edwards curve (RFC 8032 section 5.1.3): y below the field prime, x
// recoverable, and no sign bit on x = 0.
bool is_ed25519_point(std::span<const std::uint8_t, ed25519_public_key_size> bytes) noexcept;

// A public key known to decode to a curve point. Immutable; safe to share
// between threads.
class verifying_key {
 public:
  static result<verifying_key, key_errc> from_bytes(
      std::span<const std::uint8_t, ed25519_public_key_size> bytes);

  const ed25519_public_key& bytes() const noexcept { return bytes_; }

  // RFC 8032 section 5.1.7. A signature of any length other than 64 bytes is
  // simply not valid.
  bool verify(std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature) const noexcept;
  bool verify(std::string_view message, std::span<const std::uint8_t> signature) const noexcept;

  friend bool operator==(const verifying_key&, const verifying_key&) = default;

 private:
  explicit verifying_key(const ed25519_public_key& b) : bytes_(b) {}
  ed25519_public_key bytes_;
};

// A node's signing key: the seed and the public key derived from it
// (RFC 8032 section 5.1.5). The seed is wiped when the pair is destroyed.
// Signing does not change the pair, so one pair may sign on several threads
// at once.
class key_pair {
 public:
  static key_pair from_seed(std::span<const std::uint8_t, ed25519_seed_size> seed);

  key_pair(const key_pair& other);
  key_pair& operator=(const key_pair& other);
  key_pair(key_pair&&) noexcept;
  key_pair& operator=(key_pair&&) noexcept;
  ~key_pair();

  const ed25519_seed& seed() const noexcept { return seed_; }
  const ed25519_public_key& public_key() const noexcept { return public_; }
  verifying_key verifying() const;

  result<ed25519_signature, key_errc> sign(std::span<const std::uint8_t> message) const;
  result<ed25519_signature, key_errc> sign(std::string_view message) const;

 private:
  struct pkey_free {
    void operator()(evp_pkey_st* k) const noexcept;
  };
  key_pair() = default;

  ed25519_seed seed_{};
  ed25519_public_key public_{};
  std::unique_ptr<evp_pkey_st, pkey_free> pkey_;
};

// A fresh key pair from 32 bytes of the system's secure random source.
// Writes nothing; the caller keeps the seed.
result<key_pair, key_errc> generate_identity();

}  // namespace cvn::identity
