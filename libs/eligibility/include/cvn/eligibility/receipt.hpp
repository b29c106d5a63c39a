#pragma once
// The signed forms of a job receipt. The serving node signs phase 1 (neither
// signature member) into server_signature; the requester countersigns
// phase 2 (server_signature kept, requester_signature left out) into
// requester_signature; the final form (both kept) is hashed into the
// receipt's digest. cohort_digest names the participants independently of
// their order. Every form is canonical JSON, so a peer and the hub that
// rebuild it from the same member values get the same bytes.
//
// No shared state. The phase operations change only the receipt they are
// given; the caller must not share it with another thread while signing.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cvn/identity/ed25519.hpp"
#include "cvn/types/receipt_v2.hpp"
#include "cvn/types/result.hpp"

namespace cvn::eligibility {

// Digest texts are this prefix and 64 lowercase hex digits: 71 characters.
inline constexpr std::string_view receipt_digest_prefix = "sha256:";

enum class receipt_errc {
  canonical_form = 1,  // no canonical form: a floating-point number in budgets
  signature,           // the signing itself failed (never with a valid key pair)
};

constexpr std::string_view display_text(receipt_errc e) noexcept {
  switch (e) {
    case receipt_errc::canonical_form: return "receipt canonical form: ";
    case receipt_errc::signature: return "receipt signature: ";
  }
  return "unknown error";
}

struct receipt_error {
  receipt_errc code;
  std::string detail{};  // e.g. "phase-1 canonical render failed"

  friend bool operator==(const receipt_error&, const receipt_error&) = default;
};

// display_text of the code followed by the detail.
std::string describe(const receipt_error& e);

// The canonical JSON of all sixteen members, less the signature members not
// kept (a kept one is written even when empty). None when budgets holds a
// floating-point number anywhere.
std::optional<std::string> receipt_canonical_json(const receipt_v2& receipt, bool keep_server_signature,
                                                  bool keep_requester_signature);

// Signs the phase-1 form and stores the unpadded base64url signature (86
// characters) in server_signature. On failure the receipt is unchanged.
result<void, receipt_error> sign_receipt_phase1(receipt_v2& receipt, const identity::key_pair& signer);

// Signs the phase-2 form and stores the signature in requester_signature.
result<void, receipt_error> sign_receipt_phase2(receipt_v2& receipt, const identity::key_pair& signer);

// "sha256:" and the hex SHA-256 of the final form.
result<std::string, receipt_error> receipt_final_digest(const receipt_v2& receipt);

// "sha256:" and the hex SHA-256 of the canonical JSON array of the labels
// "peer_id:role", sorted by their bytes (duplicates kept). The installation
// id is not part of a label, and the order of `peers` does not matter.
result<std::string, receipt_error> compute_cohort_digest(std::span<const receipt_peer> peers);

}  // namespace cvn::eligibility
