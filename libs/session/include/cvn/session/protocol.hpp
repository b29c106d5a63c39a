#pragma once
// The constants and identifier forms that both peers of a cooperative
// verification session share ("cvn-cooperative-v1"): the protocol id, the
// window and deadline limits, and the text forms of profile ids and hashes.
// Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cvn::session {

// The `protocol_version` of every session record, compared byte for byte.
inline constexpr std::string_view protocol_id = "cvn-cooperative-v1";

// The largest window a session admits, whatever the verifier discloses.
inline constexpr std::uint32_t window_cap = 32;

// Every `deadline_ms` is clamped to this range before use: a peer can
// neither demand an answer sooner than a verify pass can take nor hold a
// window open for longer than two minutes.
inline constexpr std::uint32_t min_deadline_ms = 1000;
inline constexpr std::uint32_t max_deadline_ms = 120000;
// An admitted window expires this long after its deadline, and the time
// budget check counts it too, so an answer sent right at the deadline can
// still be committed.
inline constexpr std::uint64_t expiry_grace_ms = 250;

// The largest record, measured on its compact JSON: one peer frame.
inline constexpr std::size_t max_record_bytes = 262144;

// How many newest committed rounds the verifier remembers to tell a repeated
// commit (Duplicate) from a wrong one.
inline constexpr std::size_t committed_round_memory = 1024;

// `deadline_ms` clamped to min_deadline_ms..max_deadline_ms.
constexpr std::uint32_t clamp_deadline_ms(std::uint32_t deadline_ms) noexcept {
  return deadline_ms < min_deadline_ms   ? min_deadline_ms
         : deadline_ms > max_deadline_ms ? max_deadline_ms
                                         : deadline_ms;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Exactly 64 characters of 0-9 and a-f: the form of every session hash
// (prefix hashes, `generation_params_hash`, `pin_commitment`). Upper case
// is refused so that two peers never disagree on a hash's bytes.
constexpr bool is_hash_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "cvn1:" followed by 64 lowercase hex digits, 69 characters.
inline constexpr std::string_view profile_id_prefix = "cvn1:";
constexpr bool is_profile_id(std::string_view text) noexcept {
  return text.size() == profile_id_prefix.size() + 64 &&
         text.substr(0, profile_id_prefix.size()) == profile_id_prefix &&
         is_hash_hex(text.substr(profile_id_prefix.size()));
}

}  // namespace cvn::session
