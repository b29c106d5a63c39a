#pragma once
// The job receipt a serving node attaches to its `completed` message: which
// request and profile, who took part, when, how it ended, token counts, a
// digest of the usage counters, the limits that applied, and both peers'
// signatures. This header holds the record, its compact wire form (written
// straight into a frame buffer, read straight from frame text) and its value
// form (a generic JSON object, the bridge to receipt_v2 and to the canonical
// signed forms). None of these check a member's content; the serving and
// requester sides do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

// One participant of a job: its peer id text, installation id and role
// ("requester" or "server").
struct job_receipt_peer {
  std::string peer_id;
  std::string installation_id;
  std::string role;

  friend bool operator==(const job_receipt_peer&, const job_receipt_peer&) = default;
};

struct job_receipt {
  std::string request_id;
  std::string profile_id;
  std::string preset;
  std::string mode_id;
  std::string cohort_digest;
  std::vector<job_receipt_peer> peers;
  std::string started_at;
  std::string ended_at;
  std::string outcome;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t verified_tokens = 0;
  std::uint64_t endpoint_seconds = 0;
  std::string usage_digest;
  nlohmann::json budgets;  // any JSON value, null included, carried unchanged
  std::string server_signature;     // empty until the serving node signs
  std::string requester_signature;  // empty until the requester countersigns

  friend bool operator==(const job_receipt&, const job_receipt&) = default;
};

// Member names in declaration order: the write order, the array-form order
// and the order in which the first absent member is reported.
inline constexpr std::array<std::string_view, 16> job_receipt_fields = {
    "request_id",   "profile_id",      "preset",          "mode_id",          "cohort_digest",
    "peers",        "started_at",      "ended_at",        "outcome",          "accepted_tokens",
    "verified_tokens", "endpoint_seconds", "usage_digest", "budgets",         "server_signature",
    "requester_signature"};
inline constexpr std::array<std::string_view, 3> receipt_peer_fields = {"peer_id", "installation_id",
                                                                        "role"};

// Position of a member name in job_receipt_fields; 16 for any other name
// (read and dropped).
std::size_t receipt_field_index(std::string_view name) noexcept;

// ---- Compact wire form ---------------------------------------------------------

// One object, all sixteen members in declaration order, no whitespace;
// `budgets` in compact JSON with object members in byte order of names.
void append_job_receipt(std::string& out, const job_receipt& receipt);

// Reads a receipt in object or array form from frame text. Every member is
// required; `budgets` takes any value (its nesting counts against the
// document's budget); repeated members are refused.
result<job_receipt, json_error> decode_job_receipt(json_reader& r);
// null gives none; anything else is read by decode_job_receipt.
result<std::optional<job_receipt>, json_error> decode_optional_job_receipt(json_reader& r);
result<std::vector<job_receipt_peer>, json_error> decode_receipt_peers(json_reader& r);

// ---- Value form ------------------------------------------------------------------

// An object holding all sixteen members (kept in byte order of the names by
// the value), `peers` as objects of three strings, `budgets` deep-copied.
nlohmann::json job_receipt_to_value(const job_receipt& receipt);

// Reads a receipt from a value: members in the value's (byte) order, unknown
// ones dropped, the first absent one in declaration order refused; an array
// form of exactly sixteen values (more: "invalid length N, expected fewer
// elements in array"). Errors carry no position.
result<job_receipt, json_error> job_receipt_from_value(const nlohmann::json& v);

}  // namespace cvn
