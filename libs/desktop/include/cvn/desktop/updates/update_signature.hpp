#pragma once
// Release signatures in minisign's form, checked against the update key
// built into the program.
//
// A public key file is an "untrusted comment: " line and the base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is an
// "untrusted comment: " line, the base64 of the algorithm ("ED"), the key id
// and the 64-byte signature of the BLAKE2b-512 digest of the release, a
// "trusted comment: " line, and the base64 of a second ("global") signature
// over the first signature followed by the trusted comment's text. Only the
// prehashed kind is accepted: the legacy kind ("Ed", a signature of the raw
// release) is refused.
//
// The trusted comment carries tab-separated "name:value" items; the item
// "version:V" names the release version the signature was made for, so a
// signature cannot be moved onto another release's manifest.
//
// Pure functions; verification hashes the whole release once (about a
// second for the 512 MiB a release may have).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

using minisign_key_id = std::array<std::uint8_t, 8>;

struct minisign_public_key {
  minisign_key_id key_id{};
  identity::verifying_key key;
};

enum class signature_algorithm { prehashed, legacy };

struct minisign_signature {
  signature_algorithm algorithm = signature_algorithm::prehashed;
  minisign_key_id key_id{};
  identity::ed25519_signature signature{};
  std::string trusted_comment;
  identity::ed25519_signature global_signature{};
};

enum class signature_errc {
  malformed_key = 1,       // the public key is not a minisign public key
  malformed_signature,     // the signature is not a minisign signature
  legacy_unhashed,         // the signature is of the refused legacy kind
  other_key,               // made with a key other than the configured one
  invalid_signature,       // the release does not match its signature
  invalid_global_signature,  // the trusted comment does not match its signature
};

struct signature_error {
  signature_errc code = signature_errc::malformed_signature;
  std::string detail;  // what was malformed; the two key ids for other_key
};

// "the release signature ...", with the detail where one is set.
std::string display_text(const signature_error& e);

// The key id as minisign shows it: 16 uppercase hex digits of the id read as
// a little-endian number.
std::string key_id_text(const minisign_key_id& id);

// A public key file's text, or only its key line.
result<minisign_public_key, signature_error> parse_minisign_public_key(std::string_view text);
// The configured form: the base64 of a public key file.
result<minisign_public_key, signature_error> parse_minisign_public_key_base64(std::string_view base64);

result<minisign_signature, signature_error> parse_minisign_signature(std::string_view text);

// Checks, in this order: the prehashed kind, the key id, the release's
// signature, the trusted comment's signature. Answers the trusted comment.
result<std::string, signature_error> verify_minisign(std::span<const std::uint8_t> release,
                                                     const minisign_signature& sig,
                                                     const minisign_public_key& key);

// The value of the "version:" item of a trusted comment; nothing without one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// BLAKE2b-512 of the bytes (the digest the prehashed kind signs).
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> bytes);

}  // namespace cvn::desktop
