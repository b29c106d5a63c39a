/*
 * Builds one job_receipt with every field set, including an empty signature and the largest 64-bit
 * token count, and pairs it with the compact JSON text that the same receipt is expected to
 * serialize to.
 */
#pragma once
// A fully populated receipt shared by the receipt and peer message tests.

#include <limits>

#include "cvn/types/job_receipt.hpp"

namespace cvn::test {

inline job_receipt sample_receipt() {
  job_receipt r;
  r.request_id = "r1";
  r.profile_id = "cvn1:ab";
  r.preset = "unspecified";
  r.mode_id = "single";
  r.cohort_digest = "sha256:00";
  // Each peer triple is peer_id, installation_id, role, matching the key order in the JSON below.
  r.peers = {{"12D3KooWA", "inst-a", "requester"}, {"12D3KooWB", "inst-b", "server"}};
  r.started_at = "2026-12-14T10:00:00.9Z";
  r.ended_at = "2026-12-14T10:00:02.1Z";
  r.outcome = "stop";
  // 18446744073709551615 is above 2^53, so it only survives a round trip if it is never parsed as
  // a double.
  r.accepted_tokens = std::numeric_limits<std::uint64_t>::max();
  r.verified_tokens = 7;
  r.endpoint_seconds = 1;
  r.usage_digest = "sha256:11";
  // The JSON lists deadline_ms before max_tokens because a default nlohmann object keeps its keys
  // sorted, not in insertion order.
  r.budgets = nlohmann::json::object({{"max_tokens", 256u}, {"deadline_ms", 30000u}});
  r.server_signature = "sig";
  // An empty signature must still be written out as "" rather than dropped.
  r.requester_signature = "";
  return r;
}

// The compact form of sample_receipt(), produced independently with
// python3 json.dumps(..., separators=(",", ":")).
inline constexpr const char* sample_receipt_json =
    R"({"request_id":"r1","profile_id":"cvn1:ab","preset":"unspecified","mode_id":"single",)"
    R"("cohort_digest":"sha256:00","peers":[{"peer_id":"12D3KooWA","installation_id":"inst-a",)"
    R"("role":"requester"},{"peer_id":"12D3KooWB","installation_id":"inst-b","role":"server"}],)"
    R"("started_at":"2026-12-14T10:00:00.9Z","ended_at":"2026-12-14T10:00:02.1Z","outcome":"stop",)"
    R"("accepted_tokens":18446744073709551615,"verified_tokens":7,"endpoint_seconds":1,)"
    R"("usage_digest":"sha256:11","budgets":{"deadline_ms":30000,"max_tokens":256},)"
    R"("server_signature":"sig","requester_signature":""})";

}  // namespace cvn::test
