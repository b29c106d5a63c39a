/*
 * Reads minisign public keys and signature files and verifies a release against them. Both parsers
 * split the text into lines, base64-decode the payload lines, check their exact byte length and
 * then cut out the fixed fields: a two-byte algorithm tag, an eight-byte key id, and the key or
 * signature. verify_minisign accepts only the prehashed algorithm, checks the key id, and verifies
 * the Ed25519 signature over the BLAKE2b-512 digest of the release. It then verifies the global
 * signature over the signature plus the trusted comment and returns the comment, from which
 * signed_version pulls the version item.
 */
#include "cvn/desktop/updates/update_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view alg_prehashed = "ED";
constexpr std::string_view alg_legacy = "Ed";
// Decoded key line: algorithm tag, key id, Ed25519 public key.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
// Decoded signature line: algorithm tag, key id, Ed25519 signature.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;

signature_error malformed(signature_errc code, std::string detail) { return {code, std::move(detail)}; }

// The lines of a small text file: split at line feeds, a carriage return
// before one dropped, and a final empty line (after the last line feed)
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Empty text yields no lines, and "a\r\nb\n" yields ["a", "b"] because the loop stops once the
  // rest is empty.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Surrounding ASCII space is trimmed and padding is required; the decoded length must equal want
// exactly, so a truncated or extended line is refused with both sizes in the detail.
result<std::vector<std::uint8_t>, std::string> decode(std::string_view line, std::size_t want) {
  auto bytes = base64_decode(trim_ascii_space(line), base64_alphabet::standard, base64_padding::required);
  if (!bytes) return unexpected("not base64 (" + describe(bytes.error()) + ")");
  if (bytes->size() != want) {
    return unexpected(std::to_string(bytes->size()) + " bytes where " + std::to_string(want) + " belong");
  }
  return std::move(*bytes);
}

// Copies N bytes starting at at; every caller passes an offset whose range the exact length check
// in decode already guarantees.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

}  // namespace

// Maps each error code to a fixed sentence and appends the detail in parentheses when there is
// one.
std::string display_text(const signature_error& e) {
  std::string out;
  switch (e.code) {
    case signature_errc::malformed_key: out = "the update public key is malformed"; break;
    case signature_errc::malformed_signature: out = "the release signature is malformed"; break;
    case signature_errc::legacy_unhashed:
      out = "the release signature is of the legacy unhashed kind, which is refused";
      break;
    case signature_errc::other_key: out = "the release was signed with another key"; break;
    case signature_errc::invalid_signature: out = "the release signature does not match the release"; break;
    case signature_errc::invalid_global_signature:
      out = "the signature of the release's trusted comment does not verify";
      break;
  }
  if (!e.detail.empty()) out += " (" + e.detail + ")";
  return out;
}

std::string key_id_text(const minisign_key_id& id) {
  // The eight id bytes are printed last byte first, as uppercase hex.
  minisign_key_id reversed = id;
  std::reverse(reversed.begin(), reversed.end());
  std::string hex = to_hex(reversed);
  // Only the hex letters a to f are at or above 'a'; digits pass through unchanged.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' ? c - 'a' + 'A' : c; });
  return hex;
}

result<minisign_public_key, signature_error> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // An optional untrusted comment line may precede the key; after it, exactly one line must
  // remain.
  if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return unexpected(malformed(signature_errc::malformed_key, "no single key line"));
  auto bytes = decode(lines.front(), key_line_bytes);
  if (!bytes) return unexpected(malformed(signature_errc::malformed_key, bytes.error()));
  // Public keys carry the "Ed" tag; the prehashed "ED" tag appears only on signatures.
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != alg_legacy) {
    return unexpected(malformed(signature_errc::malformed_key, "not an Ed25519 key"));
  }
  const auto point = take<32>(*bytes, 10);
  // from_bytes refuses 32 bytes that are not a valid curve point.
  auto key = identity::verifying_key::from_bytes(point);
  if (!key) return unexpected(malformed(signature_errc::malformed_key, "not a curve point"));
  return minisign_public_key{take<8>(*bytes, 2), *key};
}

result<minisign_public_key, signature_error> parse_minisign_public_key_base64(std::string_view base64) {
  // The whole key file is itself base64, so it is decoded once here and then parsed as text.
  auto file = base64_decode(trim_ascii_space(base64), base64_alphabet::standard, base64_padding::required);
  if (!file) return unexpected(malformed(signature_errc::malformed_key, "not base64"));
  return parse_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

result<minisign_signature, signature_error> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The lines must be untrusted comment, signature, trusted comment and global signature; a
  // trailing line feed is allowed, but a blank fifth line is not.
  if (lines.size() != 4) {
    return unexpected(malformed(signature_errc::malformed_signature, "four lines expected"));
  }
  if (!lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return unexpected(malformed(signature_errc::malformed_signature, "comment lines missing"));
  }
  auto sig = decode(lines[1], signature_line_bytes);
  if (!sig) return unexpected(malformed(signature_errc::malformed_signature, sig.error()));
  auto global = decode(lines[3], 64);
  if (!global) return unexpected(malformed(signature_errc::malformed_signature, global.error()));
  minisign_signature out;
  // The legacy tag is recorded here rather than refused; verify_minisign is what rejects it.
  const std::string_view alg(reinterpret_cast<const char*>(sig->data()), 2);
  if (alg == alg_prehashed) {
    out.algorithm = signature_algorithm::prehashed;
  } else if (alg == alg_legacy) {
    out.algorithm = signature_algorithm::legacy;
  } else {
    return unexpected(malformed(signature_errc::malformed_signature, "unknown algorithm"));
  }
  out.key_id = take<8>(*sig, 2);
  out.signature = take<64>(*sig, 10);
  // The trusted comment keeps every byte after its prefix, because the global signature covers it
  // verbatim.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  out.global_signature = take<64>(*global, 0);
  return out;
}

std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 64> out{};
  // EVP_Digest stores the digest length in len; BLAKE2b-512 produces exactly the 64 bytes that out
  // holds.
  unsigned int len = 0;
  // One call over the whole buffer; BLAKE2b-512 is built into every OpenSSL.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_blake2b512(), nullptr);
  return out;
}

result<std::string, signature_error> verify_minisign(std::span<const std::uint8_t> release,
                                                     const minisign_signature& sig,
                                                     const minisign_public_key& key) {
  // Checks run cheapest first: algorithm, then key id, then the two Ed25519 verifications.
  if (sig.algorithm != signature_algorithm::prehashed) {
    return unexpected(signature_error{signature_errc::legacy_unhashed, {}});
  }
  if (sig.key_id != key.key_id) {
    return unexpected(signature_error{
        signature_errc::other_key,
        "key id " + key_id_text(sig.key_id) + ", expected " + key_id_text(key.key_id)});
  }
  // The prehashed scheme signs the BLAKE2b-512 digest of the release, not the release bytes
  // themselves.
  const auto digest = blake2b512(release);
  if (!key.key.verify(digest, sig.signature)) {
    return unexpected(signature_error{signature_errc::invalid_signature, {}});
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text, which
  // binds the comment to this signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!key.key.verify(global, sig.global_signature)) {
    return unexpected(signature_error{signature_errc::invalid_global_signature, {}});
  }
  // The comment is returned only after both signatures verify, so callers can rely on its items.
  return sig.trusted_comment;
}

// The comment is a tab-separated list of items. The first item starting with "version:" wins and
// the rest of it is returned untrimmed, so "timestamp:1\tversion:2.0.0" gives "2.0.0"; with no
// such item the result is nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view item = "version:";
  while (true) {
    const auto tab = trusted_comment.find('\t');
    const auto part = trusted_comment.substr(0, tab);
    if (part.starts_with(item)) return std::string(part.substr(item.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace cvn::desktop
