/*
 * Builds canonical JSON forms of a version-2 receipt and signs them in two phases. The server
 * first signs the form with both signature members removed. The requester then signs the form that
 * still carries the server signature, so sign_receipt_phase2 needs phase 1 to have run, and any
 * later change to server_signature leaves requester_signature over stale bytes. The final and
 * cohort digests are the receipt prefix followed by SHA-256 hex.
 */
#include "cvn/eligibility/receipt.hpp"

#include <algorithm>
#include <vector>

#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::eligibility {
namespace {

constexpr std::string_view server_signature_key = "server_signature";
constexpr std::string_view requester_signature_key = "requester_signature";

// The requester signature is always stripped before signing, and keep_server picks whether the
// server signature stays in the signed bytes. The signature is stored as unpadded URL-safe base64
// through the member pointer target, and receipt is left untouched when rendering or signing
// fails.
result<void, receipt_error> sign_form(receipt_v2& receipt, const identity::key_pair& signer, bool keep_server,
                                      std::string_view render_failure, std::string receipt_v2::*target) {
  const auto form = receipt_canonical_json(receipt, keep_server, false);
  if (!form) return unexpected(receipt_error{receipt_errc::canonical_form, std::string(render_failure)});
  auto sig = signer.sign(*form);
  if (!sig) return unexpected(receipt_error{receipt_errc::signature, std::string(display_text(sig.error()))});
  receipt.*target = base64_encode(*sig, base64_alphabet::url_safe, false);
  return {};
}

std::string digest_text(std::string_view bytes) {
  return std::string(receipt_digest_prefix) + sha256_hex(bytes);
}

}  // namespace

std::string describe(const receipt_error& e) { return std::string(display_text(e.code)) + e.detail; }

std::optional<std::string> receipt_canonical_json(const receipt_v2& receipt, bool keep_server_signature,
                                                  bool keep_requester_signature) {
  nlohmann::json value = receipt_v2_to_value(receipt);
  if (!keep_server_signature) value.erase(std::string(server_signature_key));
  if (!keep_requester_signature) value.erase(std::string(requester_signature_key));
  auto bytes = canonical_json(value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

result<void, receipt_error> sign_receipt_phase1(receipt_v2& receipt, const identity::key_pair& signer) {
  return sign_form(receipt, signer, false, "phase-1 canonical render failed", &receipt_v2::server_signature);
}

result<void, receipt_error> sign_receipt_phase2(receipt_v2& receipt, const identity::key_pair& signer) {
  return sign_form(receipt, signer, true, "phase-2 canonical render failed", &receipt_v2::requester_signature);
}

result<std::string, receipt_error> receipt_final_digest(const receipt_v2& receipt) {
  const auto form = receipt_canonical_json(receipt, true, true);
  if (!form) return unexpected(receipt_error{receipt_errc::canonical_form, "final canonical render failed"});
  return digest_text(*form);
}

result<std::string, receipt_error> compute_cohort_digest(std::span<const receipt_peer> peers) {
  std::vector<std::string> labels;
  labels.reserve(peers.size());
  // Each label is peer_id, a colon and role; peers (b, host) and (a, guest) sort to a:guest then
  // b:host, so peer order does not change the digest, while a duplicate peer stays in the list and
  // does.
  for (const auto& p : peers) labels.push_back(p.peer_id + ":" + p.role);
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(labels.begin(), labels.end());
  auto bytes = canonical_json(nlohmann::json(labels));
  if (!bytes) return unexpected(receipt_error{receipt_errc::canonical_form, "cohort labels not canonical"});
  return digest_text(*bytes);
}

}  // namespace cvn::eligibility
