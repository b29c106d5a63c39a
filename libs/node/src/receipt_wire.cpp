/*
 * Builds, checks and countersigns job receipts in receipt_v2 form, converting at the edges to and
 * from job_receipt. build_job_receipt runs where this node served a job: it names itself as the
 * server, computes the cohort and usage digests and signs phase 1. check_job_receipt runs where
 * this node asked for the job. It converts the receipt and refuses it unless the preset, peers,
 * request, profile and server signature match the session, then signs phase 2. receipt_for_hub
 * only computes the final digest. Failures are receipt_error values whose found and expected
 * strings display_text formats.
 */
#include "cvn/node/receipt_wire.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "cvn/eligibility/receipt.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/canonical_json.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/receipt_v2.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {
namespace {

// The presets a session offer can agree on; "unspecified" is the receipt's
// word for none.
constexpr std::array<std::string_view, 5> execution_presets = {"fast", "balanced", "deep", "verified",
                                                               "maximum"};

// found and expected default to empty; only some codes print them.
receipt_error refusal(receipt_errc code, std::string found = {}, std::string expected = {}) {
  return receipt_error{code, std::move(found), std::move(expected)};
}

// The signing error's description is put into found, which display_text returns verbatim for the
// signing code.
receipt_error from_signing(const eligibility::receipt_error& e) {
  return refusal(receipt_errc::signing, eligibility::describe(e));
}

// Conversion failures keep their own text in found.
result<receipt_v2, receipt_error> to_v2(const job_receipt& receipt) {
  auto v2 = to_receipt_v2(receipt);
  if (!v2) return unexpected(refusal(receipt_errc::conversion, v2.error().text()));
  return std::move(*v2);
}

result<job_receipt, receipt_error> to_job(const receipt_v2& receipt) {
  auto job = to_job_receipt(receipt);
  if (!job) return unexpected(refusal(receipt_errc::conversion, job.error().text()));
  return std::move(*job);
}

// UTC text of a clock reading. A system_clock reading spans about 1678 to
// 2262, always inside the years RFC 3339 text can hold.
std::string utc_text(std::chrono::system_clock::time_point t) {
  // floor rounds toward minus infinity, so nanos stay in [0, 1e9). For example, 1.25 s before the
  // epoch gives whole = -2 s and nanos = 750000000.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = static_cast<std::uint32_t>((since_epoch - whole).count());
  return identity::format_rfc3339(identity::from_unix(whole.count(), nanos, 0)).value();
}

// An unknown word other than unspecified is refused as outside the vocabulary. A named preset
// without an offer is refused, and so is any preset that differs from an offer, including
// unspecified against "fast". Unspecified with no offer passes.
std::optional<receipt_error> check_preset(const std::string& preset, const std::optional<std::string>& agreed) {
  const bool named = std::find(execution_presets.begin(), execution_presets.end(), preset) != execution_presets.end();
  if (!named && preset != receipt_preset_unspecified)
    return refusal(receipt_errc::preset_outside_vocabulary, debug_quote(preset));
  if (named && !agreed) return refusal(receipt_errc::preset_without_offer, preset);
  if (agreed && *agreed != preset) return refusal(receipt_errc::preset_mismatch, preset, *agreed);
  return std::nullopt;
}

std::optional<receipt_error> check_peers(const std::vector<receipt_peer>& peers, const node_identity& self,
                                         const std::string& session_peer) {
  // Only the first peer with the server role is compared with the session peer.
  const auto server = std::find_if(peers.begin(), peers.end(),
                                   [](const receipt_peer& p) { return p.role == receipt_role_server; });
  if (server == peers.end()) return refusal(receipt_errc::no_server_peer);
  if (server->peer_id != session_peer)
    return refusal(receipt_errc::server_mismatch, server->peer_id, session_peer);

  // A countersignature vouches that this node took part, so a receipt must
  // name it as the requester, under both of its names.
  const std::string installation = self.installation_id();
  const std::string peer_id = self.peer_id();
  // Every requester-role peer must match both of this node's ids, and at least one must exist.
  bool any_requester = false;
  for (const auto& p : peers) {
    if (p.role != receipt_role_requester) continue;
    any_requester = true;
    if (p.installation_id != installation || p.peer_id != peer_id)
      return refusal(receipt_errc::requester_other_installation);
  }
  if (!any_requester) return refusal(receipt_errc::no_requester_peer);
  return std::nullopt;
}

// The server signed the phase-1 form with the key its peer id encodes.
std::optional<receipt_error> check_server_signature(const receipt_v2& receipt, const std::string& session_peer) {
  // The verifying key comes from the session peer id, not from the receipt's peer list.
  const auto key = identity::peer_verifying_key(session_peer);
  const auto form = eligibility::receipt_canonical_json(receipt, false, false);
  // The same render the countersignature needs, so it fails the same way.
  if (!form)
    return from_signing({eligibility::receipt_errc::canonical_form, "phase-2 canonical render failed"});
  // The signature is decoded as URL-safe base64 without padding. A bad peer id, an undecodable
  // signature or a failed verification all give the same refusal.
  const auto sig = base64_decode(receipt.server_signature, base64_alphabet::url_safe, base64_padding::none);
  if (!key || !sig || !key->verify(*form, *sig)) return refusal(receipt_errc::bad_server_signature);
  return std::nullopt;
}

}  // namespace

std::string display_text(const receipt_error& e) {
  switch (e.code) {
    case receipt_errc::conversion:
    // These codes already carry complete text in found.
    case receipt_errc::signing: return e.found;
    case receipt_errc::preset_without_offer:
      return "receipt claims preset " + e.found + " but no SessionOffer rode this session";
    case receipt_errc::preset_mismatch: return "receipt preset " + e.found + " != negotiated " + e.expected;
    case receipt_errc::preset_outside_vocabulary:
      return "receipt preset " + e.found + " is outside the frozen vocabulary";
    case receipt_errc::server_mismatch: return "receipt server " + e.found + " != session peer " + e.expected;
    case receipt_errc::no_server_peer: return "receipt has no server peer";
    case receipt_errc::requester_other_installation: return "receipt requester is another installation";
    case receipt_errc::no_requester_peer: return "receipt has no requester peer";
    case receipt_errc::request_mismatch: return "receipt request " + e.found + " != session request " + e.expected;
    case receipt_errc::profile_mismatch: return "receipt profile " + e.found + " != session profile " + e.expected;
    case receipt_errc::bad_server_signature: return "receipt server signature does not verify";
  }
  return "unknown error";
}

// The usage object has four integer fields and is serialized as float-free canonical JSON; the
// digest is the receipt digest prefix followed by the SHA-256 hex of that text.
std::string compute_usage_digest(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                                 std::uint32_t prefill_ms, std::uint32_t decode_ms) {
  const nlohmann::json usage = {{"completion_tokens", completion_tokens},
                                {"decode_ms", decode_ms},
                                {"prefill_ms", prefill_ms},
                                {"prompt_tokens", prompt_tokens}};
  return std::string(eligibility::receipt_digest_prefix) + sha256_hex(canonical_json_float_free(usage));
}

result<job_receipt, receipt_error> build_job_receipt(const job_receipt_inputs& in, const node_identity& self) {
  receipt_v2 r;
  r.request_id = in.request_id;
  r.profile_id = in.profile_id;
  // Receipts built here always say unspecified preset and single mode.
  r.preset = receipt_preset_unspecified;
  r.mode_id = receipt_mode_single;
  // Requester first, then this node as server; the cohort digest below is computed from this list,
  // so it must be set first.
  r.peers = {{in.requester_peer_id, in.requester_installation_id, std::string(receipt_role_requester)},
             {self.peer_id(), self.installation_id(), std::string(receipt_role_server)}};
  auto cohort = eligibility::compute_cohort_digest(r.peers);
  if (!cohort) return unexpected(from_signing(cohort.error()));
  r.cohort_digest = std::move(*cohort);
  r.started_at = utc_text(in.started_at);
  r.ended_at = utc_text(in.ended_at);
  r.outcome = in.outcome;
  r.accepted_tokens = in.accepted_tokens;
  r.verified_tokens = in.completion_tokens;
  // duration_cast truncates, and negative runs are clamped to zero; 2.9 s gives 2, and -1 s gives
  // 0.
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(in.ended_at - in.started_at).count();
  r.endpoint_seconds = ran > 0 ? static_cast<std::uint64_t>(ran) : 0;
  r.usage_digest = compute_usage_digest(in.prompt_tokens, in.completion_tokens, in.prefill_ms, in.decode_ms);
  r.budgets = {{"deadline_ms", in.deadline_ms}, {"max_tokens", in.max_tokens}};
  if (auto signed1 = eligibility::sign_receipt_phase1(r, self.keys()); !signed1)
    return unexpected(from_signing(signed1.error()));
  return to_job(r);
}

result<job_receipt, receipt_error> check_job_receipt(const job_receipt& receipt, const node_identity& self,
                                                     const receipt_expectation& expect) {
  auto v2 = to_v2(receipt);
  if (!v2) return unexpected(std::move(v2).error());
  // Cheap field checks run before signature verification, and the first failure is returned.
  if (auto e = check_preset(v2->preset, expect.negotiated_preset)) return unexpected(std::move(*e));
  if (auto e = check_peers(v2->peers, self, expect.session_peer)) return unexpected(std::move(*e));
  if (v2->request_id != expect.request_id)
    return unexpected(refusal(receipt_errc::request_mismatch, v2->request_id, expect.request_id));
  if (v2->profile_id != expect.profile_id)
    return unexpected(refusal(receipt_errc::profile_mismatch, v2->profile_id, expect.profile_id));
  if (auto e = check_server_signature(*v2, expect.session_peer)) return unexpected(std::move(*e));
  // This node countersigns only after every check has passed.
  if (auto signed2 = eligibility::sign_receipt_phase2(*v2, self.keys()); !signed2)
    return unexpected(from_signing(signed2.error()));
  return to_job(*v2);
}

// No checks run here; the final digest is computed from the receipt as given.
result<std::string, receipt_error> receipt_for_hub(const job_receipt& receipt) {
  auto v2 = to_v2(receipt);
  if (!v2) return unexpected(std::move(v2).error());
  auto digest = eligibility::receipt_final_digest(*v2);
  if (!digest) return unexpected(from_signing(digest.error()));
  return std::move(*digest);
}

}  // namespace cvn::node
