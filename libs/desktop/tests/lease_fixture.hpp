/*
 * Enrolls and registers a device at a fake hub before each lease test, then lets the test run
 * earn_lease and inspect what it left behind. The constructor works in a fixed order: it opens a
 * hub client on `tracker` and posts the unsigned device start. It then approves every pending
 * device at the fake hub and completes with a signed request. Last, it stores the session token on
 * the client and in session.token, registers the peer, and writes the returned lease id. After
 * that, `earn` runs earn_lease on the command fixture, and `events` and `requests_to` filter what
 * the state logged and what the hub received.
 */
#pragma once
// What the lease tests share: a desktop state whose device is enrolled and
// registered at a fake hub (session.token and lease.id written as the
// membership loop writes them), and a scripted stand-in for the node's own
// gateway.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/membership/lease.hpp"
#include "cvn/identity/base58.hpp"
#include "cvn/identity/peer_id.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/hub_membership.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::desktop::test {

struct lease_fixture {
  const std::string profile;  // "tiny-profile" unless given: a hex id would be redacted in events
  command_fixture f;
  // Initialized from the command fixture's identity store, which works only because `f` is
  // declared above and members are constructed in declaration order.
  node::node_identity id = *f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  testkit::fake_hub hub{std::nullopt, testkit::fake_hub_options{}};
  testkit::hub_membership members;
  // Copied from the fake hub's base URL at construction; a test may overwrite it later, which
  // changes only where `earn` sends its lease request, since enrollment has already used the old
  // value.
  std::string tracker = hub.base_url();
  std::string lease_id;
  std::mutex mutex;
  testkit::scripted_reply gateway_reply;  // guarded by mutex
  // Every gateway request gets a copy of whatever `gateway_reply` holds at that moment, read under
  // `mutex`, so a test can change the reply between calls.
  testkit::scripted_http_server gateway{[this](const testkit::recorded_request&) {
    std::lock_guard lock(mutex);
    return gateway_reply;
  }};
  // Empty unless a test sets it; the failure table passes it to `earn` instead of `gateway_addr()`
  // when it is non-empty.
  std::string gateway_override;  // a gateway address of the test's choosing

  // A lease that a serving peer checks must name a real profile id
  // ("cvn1:" and hex); `profile_id` gives one.
  explicit lease_fixture(testkit::hub_membership_options options = {}, std::string profile_id = "tiny-profile")
      : profile(std::move(profile_id)), members(hub, std::move(options)) {
    using nlohmann::json;
    // The client is opened on the tracker value of construction time and signs with the fixture's
    // identity.
    auto opened =
        built_in_hub_service()->open_client(tracker, f.dir.path(), *f.state->telemetry, f.identity);
    if (!opened) throw std::runtime_error(display_text(opened.error()));
    auto client = *opened;
    // The installation id and the base58 pubKey of the start body are both derived from this one
    // verifying key.
    const auto key = id.keys().verifying().bytes();
    auto started = client->post_unsigned_json(
        "/api/v1/auth/device/start",
        {{"installationId", identity::installation_id_for_key(key)}, {"pubKey", identity::base58_encode(key)}});
    if (!started) throw std::runtime_error("device start: " + tracker_api::display_text(started.error()));
    // Approval has to come between the start and the completion, so that the completion answers
    // with a session token rather than a pending state.
    members.approve_all();
    auto approved =
        client->send_signed_json("POST", "/api/v1/auth/device/complete", {{"deviceCode", (*started)["deviceCode"]}});
    if (!approved) throw std::runtime_error("approval: " + tracker_api::display_text(approved.error()));
    const std::string token = (*approved)["token"];
    // The register call below is signed with this session token, so it must be set before that
    // call.
    client->set_session_token(token);
    if (!replace_file_whole(f.dir.path() / "session.token", token, 0600)) throw std::runtime_error("session.token");
    // Registers only this fixture's profile, with one slot and a placeholder address; the hub
    // answers with the leaseId that the challenge start must name later.
    auto registered = client->send_signed_json(
        "POST", "/api/v1/peers/register",
        {{"addresses", {"/ip4/0.0.0.0/tcp/0"}},
         {"maxSlots", 1},
         {"peerId", id.peer_id()},
         {"profiles", {profile}},
         {"runtime", {{"build", "b1"}, {"name", "llama.cpp"}}}});
    if (!registered) throw std::runtime_error("register: " + tracker_api::display_text(registered.error()));
    lease_id = (*registered)["leaseId"];
    write_lease_id(lease_id);
  }

  // Wall-clock milliseconds since the epoch; tests pass this as `now`, and cache expiries in
  // `set_cache` are measured on the same clock.
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  // Host and port only, with no scheme, in the same form the engine test builds from the node's
  // gateway.
  std::string gateway_addr() const { return "127.0.0.1:" + std::to_string(gateway.port()); }

  void write_lease_id(const std::string& text) {
    if (!replace_file_whole(f.dir.path() / "lease.id", text, 0600)) throw std::runtime_error("lease.id");
  }

  // The cache stores a signed expiry, so the unsigned test value is cast on the way in.
  void set_cache(std::string profile_id, std::string token, std::uint64_t expires_at_ms) {
    f.lock()->lease_cache = cached_lease{std::move(profile_id), std::move(token),
                                         static_cast<std::int64_t>(expires_at_ms)};
  }

  // Runs earn_lease to completion. It returns the token, or no value when earning failed.
  // `tracker` and `profile` are read at call time.
  std::optional<std::string> earn(std::uint64_t now, std::string gateway_at) {
    return f.run(earn_lease(f.state, &f.runtime.blocking(),
                            lease_request{tracker, f.dir.path(), std::move(gateway_at), profile, now}));
  }

  // Keeps the logged events whose "event" field equals `name`, in logged order.
  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& e : f.events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }

  // Exact path match over every request the fake hub recorded, in arrival order.
  std::vector<testkit::hub_request> requests_to(const std::string& path) {
    std::vector<testkit::hub_request> out;
    for (auto& r : hub.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

}  // namespace cvn::desktop::test
