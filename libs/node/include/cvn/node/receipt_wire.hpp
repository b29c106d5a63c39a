#pragma once
// Job receipts as the two peers of a session handle them. The serving node
// builds and signs one when its executor has finished; the requester checks
// what it received against the session it dialled and countersigns it; the
// receipt upload names a countersigned receipt by its hub digest.
//
// Pure functions of their arguments and the node's key, which they only
// read: any task may call them at once, for different sessions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/node/node_identity.hpp"
#include "cvn/types/job_receipt.hpp"
#include "cvn/types/result.hpp"

namespace cvn::node {

inline constexpr std::string_view receipt_role_requester = "requester";
inline constexpr std::string_view receipt_role_server = "server";
inline constexpr std::string_view receipt_preset_unspecified = "unspecified";
inline constexpr std::string_view receipt_mode_single = "single";

enum class receipt_errc {
  conversion = 1,              // the record could not be read in its other form
  signing,                     // no canonical form to sign (a fraction in `budgets`)
  preset_without_offer,        // a named preset, but no preset was agreed
  preset_mismatch,             // the preset differs from the agreed one
  preset_outside_vocabulary,   // not a preset this system knows
  server_mismatch,             // the server entry names another peer than the one dialled
  no_server_peer,
  requester_other_installation,  // a requester entry names another node
  no_requester_peer,
  request_mismatch,            // the receipt is for another request
  profile_mismatch,            // the receipt is for another profile
  bad_server_signature,        // the server's signature does not verify with its peer id's key
};

// Refusal texts are written once here; `found` and `expected` are the values
// a text names (for conversion and signing, `found` is the whole text, e.g.
// "receipt canonical form: phase-1 canonical render failed").
struct receipt_error {
  receipt_errc code = receipt_errc::conversion;
  std::string found{};
  std::string expected{};

  friend bool operator==(const receipt_error&, const receipt_error&) = default;
};

// E.g. "receipt server 12D3… != session peer 12D3…".
std::string display_text(const receipt_error& e);

// What a serving session knows when its executor has finished. Counters are
// zero when the executor reported no usage.
struct job_receipt_inputs {
  std::string requester_peer_id;
  std::string requester_installation_id;  // empty when the session holds none
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point ended_at;
  std::string request_id;
  std::string profile_id;
  std::string outcome;  // the finish reason in lower case: "stop", "length", "cancelled", "error"
  std::uint32_t accepted_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t prefill_ms = 0;
  std::uint32_t decode_ms = 0;
  std::uint32_t deadline_ms = 0;
  std::uint32_t max_tokens = 0;
};

// "sha256:" and the hex SHA-256 of the canonical object of the four
// counters.
std::string compute_usage_digest(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                                 std::uint32_t prefill_ms, std::uint32_t decode_ms);

// The receipt of a finished session, signed by this node as the server.
// Peers are the requester, then this node.
result<job_receipt, receipt_error> build_job_receipt(const job_receipt_inputs& in, const node_identity& self);

// The requester's side of one session: what it asked for and whom it dialled.
struct receipt_expectation {
  std::string request_id;
  std::string profile_id;
  std::string session_peer;                      // peer id text of the peer dialled
  std::optional<std::string> negotiated_preset;  // agreed by a session offer, if one rode the session
};

// Checks a received receipt and countersigns it as the requester. Checks, in
// order: the preset against the agreed one; that the first "server" entry is
// the peer dialled; that there is a "requester" entry and every one names
// this node; that it is for this request and profile; that the server's
// signature verifies with the key of the peer dialled. Nothing is signed on
// a refusal. Every member but `requester_signature` is returned as received.
result<job_receipt, receipt_error> check_job_receipt(const job_receipt& receipt, const node_identity& self,
                                                     const receipt_expectation& expect);

// The digest the hub knows a countersigned receipt by: "sha256:" and 64 hex
// digits over the final canonical form (both signatures, empty ones too).
result<std::string, receipt_error> receipt_for_hub(const job_receipt& receipt);

}  // namespace cvn::node
