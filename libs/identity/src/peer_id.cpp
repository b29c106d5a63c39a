#include "cvn/identity/peer_id.hpp"

#include <algorithm>
#include <array>

#include "cvn/identity/base58.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::identity {
namespace {

// Identity multihash (code 0x00, length 0x24) of the public-key record:
// field 1 varint key type 1 (Ed25519), field 2 bytes of length 32.
constexpr std::array<std::uint8_t, 6> ed25519_multihash_prefix = {0x00, 0x24, 0x08,
                                                                   0x01, 0x12, 0x20};

}  // namespace

std::string installation_id_for_key(std::span<const std::uint8_t, ed25519_public_key_size> key) {
  return base58_encode(sha256(std::span<const std::uint8_t>(key)));
}

std::string peer_id_for_key(std::span<const std::uint8_t, ed25519_public_key_size> key) {
  std::array<std::uint8_t, peer_id_multihash_size> mh{};
  std::copy(ed25519_multihash_prefix.begin(), ed25519_multihash_prefix.end(), mh.begin());
  std::copy(key.begin(), key.end(), mh.begin() + ed25519_multihash_prefix.size());
  return base58_encode(mh);
}

std::string describe(const peer_id_error& e) {
  std::string out(display_text(e.code));
  if (e.code == peer_id_errc::not_base58) out += describe(e.base58);
  return out;
}

result<verifying_key, peer_id_error> peer_verifying_key(std::string_view text) {
  // Bounding the decode keeps a long text from costing quadratic time; any
  // text that would decode past 38 bytes fails the multihash check anyway.
  auto decoded = base58_decode(text, peer_id_multihash_size);
  if (!decoded) {
    if (decoded.error().code == base58_errc::too_long)
      return unexpected(peer_id_error{peer_id_errc::not_ed25519_multihash});
    return unexpected(peer_id_error{peer_id_errc::not_base58, decoded.error()});
  }
  const auto& mh = *decoded;
  if (mh.size() != peer_id_multihash_size ||
      !std::equal(ed25519_multihash_prefix.begin(), ed25519_multihash_prefix.end(), mh.begin()))
    return unexpected(peer_id_error{peer_id_errc::not_ed25519_multihash});

  const std::span<const std::uint8_t, ed25519_public_key_size> key_bytes(
      mh.data() + ed25519_multihash_prefix.size(), ed25519_public_key_size);
  auto key = verifying_key::from_bytes(key_bytes);
  if (!key) return unexpected(peer_id_error{peer_id_errc::bad_key});

  if (peer_id_for_key(key_bytes) != text)
    return unexpected(peer_id_error{peer_id_errc::not_round_trip});
  return *key;
}

}  // namespace cvn::identity
