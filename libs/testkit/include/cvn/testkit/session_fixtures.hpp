#pragma once
// Fixed keys and records for the session tests. The golden values quoted in
// the tests were computed independently with Python 3: hashlib for the
// digests, json.dumps(o, separators=(",", ":"), sort_keys=True) for the
// canonical text and the `cryptography` package's Ed25519PrivateKey for the
// signatures, from the same seeds as below.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/session/opening_records.hpp"
#include "cvn/session/prefix_chain.hpp"
#include "cvn/session/protocol.hpp"
#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"

namespace cvn::session::test {

// Seed 01 02 .. 20 (hex): the requester in every test.
inline identity::key_pair requester_keys() {
  identity::ed25519_seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  return identity::key_pair::from_seed(seed);
}

// Seed of 32 bytes 0x42: the verifier.
inline identity::key_pair verifier_keys() {
  identity::ed25519_seed seed{};
  seed.fill(0x42);
  return identity::key_pair::from_seed(seed);
}

// Seed of 32 bytes 0x07: a third peer.
inline identity::key_pair stranger_keys() {
  identity::ed25519_seed seed{};
  seed.fill(0x07);
  return identity::key_pair::from_seed(seed);
}

inline std::string sender_of(const identity::key_pair& k) { return sender_id_for_key(k.public_key()); }
inline std::string peer_of(const identity::key_pair& k) { return identity::peer_id_for_key(k.public_key()); }

inline const std::string session_id = "vd-00112233445566778899aabbccddeeff";
inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

inline const std::string profile_id = "cvn1:" + repeat("ab", 32);
// SHA-256 of {"seed":7,"temperature":1,"top_k":0,"top_p":1}.
inline const std::string params_hash = "7a490ee51ceb549b8bebf3d5605fc42bcf006dfcbb1ed6fd201efc5ed92e5b11";

inline generation_params params_7() { return {7, 1.0f, 1.0f, 0}; }

inline wire_pin_carrier pin_carrier(const identity::key_pair& k) {
  wire_pin_carrier c;
  c.session_id = session_id;
  c.protocol_version = std::string(protocol_id);
  c.seq = 1;
  c.round = 0;
  c.profile_id = profile_id;
  c.generation_params_hash = params_hash;
  c.prompt_tokens = {1, 2};
  c.pin_commitment = compute_pin_commitment(c.prompt_tokens);
  c.nonce = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
  c.deadline_ms = 30000;
  c.sender = sender_of(k);
  c.signature = sign_pin_carrier(c, k).value();
  return c;
}

// A window proposal of round 1 on the empty prefix, signed by `k`; `edit`
// changes it before signing.
template <class Edit>
draft_window_proposal proposal(const identity::key_pair& k, Edit edit) {
  draft_window_proposal p;
  p.session_id = session_id;
  p.protocol_version = std::string(protocol_id);
  p.seq = 2;
  p.round = 1;
  p.profile_id = profile_id;
  p.parent_prefix_hash = std::string(empty_prefix_hash);
  p.generation_params_hash = params_hash;
  p.window_tokens = {5, 6, 7};
  p.proposer_id = peer_of(k);
  p.nonce = repeat("1a", 16);
  p.deadline_ms = 5000;
  p.sender = sender_of(k);
  edit(p);
  p.signature = sign_verify_drafts(p, k).value();
  return p;
}
inline draft_window_proposal proposal(const identity::key_pair& k) {
  return proposal(k, [](draft_window_proposal&) {});
}

// The verifier's result for `p` accepting `accepted` tokens (with an
// optional correction), signed by `k`; `edit` changes it before signing.
template <class Edit>
verify_drafts_result result_for(const draft_window_proposal& p, std::uint32_t accepted,
                                std::optional<std::uint32_t> correction, const identity::key_pair& k, Edit edit) {
  verify_drafts_result r;
  r.session_id = p.session_id;
  r.protocol_version = std::string(protocol_id);
  r.seq = 1;
  r.round = p.round;
  r.accepted_prefix_len = accepted;
  if (accepted < p.window_tokens.size()) r.divergence_point = accepted;
  r.correction = correction;
  r.new_prefix_hash =
      next_prefix_hash(p.parent_prefix_hash, accepted_tokens(p.window_tokens, accepted, correction)).value();
  r.verify_pass_ms = 12;
  r.nonce_echo = p.nonce;
  r.sender = sender_of(k);
  edit(r);
  r.signature = sign_verify_drafts_result(r, k).value();
  return r;
}
inline verify_drafts_result result_for(const draft_window_proposal& p, std::uint32_t accepted,
                                       std::optional<std::uint32_t> correction, const identity::key_pair& k) {
  return result_for(p, accepted, correction, k, [](verify_drafts_result&) {});
}

}  // namespace cvn::session::test

namespace cvn::session {

// Readable failures for the rule books' outcomes.
inline void PrintTo(const rejection_frame& f, std::ostream* os) {
  *os << "rejection{" << wire_name(f.code) << ", round " << (f.round ? std::to_string(*f.round) : "null") << ", prefix "
      << f.prefix_hash.value_or("null").substr(0, 8) << "}";
}
inline void PrintTo(const cancel_round_frame& f, std::ostream* os) {
  *os << "cancel{" << wire_name(f.reason) << ", round " << f.round << "}";
}

}  // namespace cvn::session
