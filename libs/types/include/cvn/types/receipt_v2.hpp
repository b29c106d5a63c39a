#pragma once
// The node's own job receipt: the form that is signed (phase 1 by the
// serving node, phase 2 by the requester) and digested for the hub. It has
// the members of job_receipt but never travels by itself; the node moves
// between the two through the value form (a JSON object of all sixteen
// members), so converting either into the other and back changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/job_receipt.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

struct receipt_peer {
  std::string peer_id;
  std::string installation_id;
  std::string role;

  friend bool operator==(const receipt_peer&, const receipt_peer&) = default;
};

struct receipt_v2 {
  std::string request_id;
  std::string profile_id;
  std::string preset;
  std::string mode_id;
  std::string cohort_digest;
  std::vector<receipt_peer> peers;
  std::string started_at;
  std::string ended_at;
  std::string outcome;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t verified_tokens = 0;
  std::uint64_t endpoint_seconds = 0;
  std::string usage_digest;
  nlohmann::json budgets;
  std::string server_signature;     // empty until phase 1
  std::string requester_signature;  // empty until phase 2

  friend bool operator==(const receipt_v2&, const receipt_v2&) = default;
};

// The value form: all sixteen members, none omitted, `budgets` as held.
nlohmann::json receipt_v2_to_value(const receipt_v2& receipt);

// Reads a receipt_v2 from a value (object by name with unknown members
// dropped, or an array of exactly sixteen values). Errors carry no position:
// "invalid type: {found}, expected struct ReceiptV2", "missing field `x`",
// "invalid length N, expected struct ReceiptV2 with 16 elements",
// "invalid length N, expected fewer elements in array", and the member
// texts ("expected a string", "expected u64", "expected a sequence",
// "expected struct ReceiptPeer").
result<receipt_v2, json_error> decode_receipt_v2(const nlohmann::json& v);

// The conversions the node makes through the value form.
result<receipt_v2, json_error> to_receipt_v2(const job_receipt& receipt);
result<job_receipt, json_error> to_job_receipt(const receipt_v2& receipt);

}  // namespace cvn
