#pragma once
// Records of the hub's answers that the node reads: the lease it is issued,
// the roster of peers serving a profile, and the heartbeat's standing and
// notices. Each reads an already decoded value and fails with the reader's
// text; the hub calls wrap that in an invalid_response.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/tracker_api/tracker_client.hpp"
#include "cvn/types/json_reader.hpp"

namespace cvn::tracker_api {

// Every caller of the roster asks for this many rows.
constexpr std::uint8_t roster_limit = 10;

struct peer_entry {
  std::string peer_id;
  std::vector<std::string> addresses;  // multiaddr texts, in the hub's order
  std::uint64_t queue_ms = 0;
  std::uint8_t free_slots = 0;
  std::string lease_expires_at;  // as the hub writes it
  std::string last_seen_at;      // as the hub writes it
  std::optional<std::string> capacity_class;
};

struct standing {
  std::string grade;
  double served_tok_per_sec = 0;
  double served_tokens_decayed = 0;
  std::uint32_t strikes = 0;
};

struct notice {
  std::string type;
  std::vector<std::string> peer_ids;
  std::vector<std::string> token_nonces;
  std::optional<std::uint64_t> catalog_version;
  std::optional<std::string> until_at;
  std::optional<std::string> reason;
};

// The heartbeat's answer. A hosting node uses the relay ticket, the relay
// address and the standing; the other members are read only so that an
// answer malformed anywhere is refused whole.
struct heartbeat_answer {
  std::string lease_expires_at;
  std::string relay_ticket;  // "" when absent
  std::string relay_addr;    // "" when absent
  std::optional<std::string> suspended_until_at;
  std::vector<notice> notices;
  std::optional<tracker_api::standing> standing;  // absent or null: none
};

result<std::string, json_error> read_lease_issued(const nlohmann::json& v);
result<peer_entry, json_error> read_peer_entry(const nlohmann::json& v);
// Null gives no standing.
result<std::optional<standing>, json_error> deserialize_standing(const nlohmann::json& v);
result<std::vector<notice>, json_error> deserialize_notice(const nlohmann::json& v);
// An object only (the array form is refused); `leaseExpiresAt` is required,
// null is refused everywhere but `suspendedUntilAt` and `standing`, and a
// member of the wrong type anywhere, inside notices and standing included,
// fails the whole answer.
result<heartbeat_answer, json_error> read_heartbeat_answer(const nlohmann::json& v);
// The device approval's answer: its `token` when the answer is an object
// holding a string there, else none (the approval is then still pending).
std::optional<std::string> read_session_token(const nlohmann::json& v);
// The registration's answer: its `leaseId` when the answer is an object
// holding a string there, else none (the node keeps registering).
std::optional<std::string> read_registered_lease_id(const nlohmann::json& v);

// POST /peers/lease: the capability token for `profile_id`, opaque here.
result<std::string, tracker_error> request_lease(const tracker_client& client, std::string_view lease_id,
                                                 std::string_view profile_id);

// GET /peers?profile_id=…&limit=…, signed over the path alone. Every row the
// hub sent, in its order, this node's own included; one bad row fails all.
result<std::vector<peer_entry>, tracker_error> fetch_peer_roster(const tracker_client& client,
                                                                 std::string_view profile_id,
                                                                 std::uint8_t limit);

}  // namespace cvn::tracker_api
