#pragma once
// The hub's membership routes on a fake_hub, for tests and the local
// stand-in hub: device enrollment by code (start unsigned, completion signed),
// registration and heartbeat, the roster of a profile, the timed capacity
// challenge, leases and job results. It behaves as a strict hub would: every signed route answers 401
// to a request whose signature the fake hub did not verify or whose session
// token it never issued, and refuses malformed bodies with 400. Leases and
// relay tickets are signed with the fake hub's key.
//
// A test can script the next answers of any route (scripted answers take
// the place of the hub's own, after the request was verified and recorded)
// and holds approval in its hand unless the hub approves by itself. The
// routes keep their state in an object they share, so the fake hub may
// outlive this handle. Given a state file, they keep in it what a hub must
// remember across its own restart (each device's key, the digests of the
// session tokens, the registrations) and read it back when made. All
// members are thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/testkit/fake_hub.hpp"

namespace cvn::testkit {

inline constexpr std::string_view hub_api_prefix = "/api/v1";

struct hub_membership_options {
  // Every device is approved as soon as it asks (the local stand-in hub);
  // otherwise the test approves with approve().
  bool auto_approve = false;
  // relayAddr of every heartbeat answer; left out when empty.
  std::string relay_addr;
  // capacityClass of every challenge completion.
  std::string capacity_class = "cpu";
  // How long an issued eligibility lease is valid.
  std::int64_t lease_ttl_seconds = 300;
  // Where the state that outlives a restart is kept (written owner-only,
  // replaced whole at each change); empty: in memory only.
  std::filesystem::path state_file = {};
};

// How long a registration counts as online after its registration or its
// last heartbeat: the leaseExpiresAt of a heartbeat answer.
inline constexpr std::int64_t hub_online_seconds = 90;

// What the hub's public statistics report: the registered peers online and,
// for each profile, how many of them serve it.
struct hub_census {
  std::uint64_t peers_online = 0;
  std::map<std::string, std::uint64_t> peers_by_profile;
};

// One device code as the hub holds it.
struct hub_device {
  std::string installation_id;
  std::string device_code;
  std::string user_code;
  bool approved = false;
};

// One registration: what the node sent and the lease id it was given.
struct hub_registration {
  std::string installation_id;
  std::string lease_id;
  nlohmann::json body;
};

class hub_membership {
 public:
  explicit hub_membership(fake_hub& hub, hub_membership_options options = {});

  // Approves the device of that user code (every pending one without it).
  void approve(const std::string& user_code);
  void approve_all();

  // The next request of `path` (relative to the hub, e.g.
  // "/api/v1/peers/heartbeat") gets `reply` instead of the hub's own answer;
  // several calls queue in order.
  void script(const std::string& path, scripted_reply reply);
  // Forgets every session token it issued: later signed calls get 401.
  void revoke_sessions();

  std::vector<hub_device> devices() const;
  std::vector<hub_registration> registrations() const;
  std::vector<std::string> session_tokens() const;
  // Relay tickets and eligibility lease tokens in the order issued.
  std::vector<std::string> relay_tickets() const;
  std::vector<std::string> lease_tokens() const;
  // The bodies of the job results received.
  std::vector<nlohmann::json> job_results() const;
  // The registrations online now: each installation's latest, registered or
  // heartbeating within hub_online_seconds.
  hub_census census() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace cvn::testkit
