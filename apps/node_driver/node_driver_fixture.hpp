#pragma once
// What the node driver's tests share: the hub, the calls they make of a
// node, the receipt and lease checks, and the relay scenario that each relay
// (ours on loopback, the JavaScript one) runs through.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cvn/eligibility/lease.hpp"
#include "cvn/eligibility/receipt.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/node/receipt_wire.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_relay.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/job_receipt.hpp"
#include "cvn/types/receipt_v2.hpp"
#include "local_hub_rig.hpp"
#include "node_driver_location.hpp"

namespace cvn::testkit::driver_test {

using nlohmann::json;
using namespace std::chrono_literals;

using local_hub::hub_rig;

inline const std::filesystem::path driver_program = node_driver_program();

// A prompt whose greedy answer the tiny model's engine serves whole (for some
// prompts it refuses its own output mid-stream, an engine error).
inline constexpr const char* served_prompt = "Hello there";

// Waits for `pred` with a generous limit, polling; the nodes are processes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
  return wait_until(pred, limit);
}

// Privacy accepted and hosting switched on: the answer.
inline json host(driver_node& n) {
  auto privacy = n.call("accept_privacy");
  EXPECT_TRUE(privacy) << privacy.error();
  auto on = n.call("set_hosting", {{"on", true}});
  EXPECT_TRUE(on) << on.error();
  return on ? *on : json();
}

// An event log field as text (the log writes numbers as strings).
inline std::string field_text(const json& record, const char* key) {
  if (!record.contains(key)) return {};
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

inline json status(driver_node& n) {
  auto s = n.call("get_status");
  EXPECT_TRUE(s) << s.error();
  return s ? *s : json();
}

// The mode text of a turn a remote peer served directly.
inline std::string remote_mode(const std::string& peer_id) {
  return "swarm \u2014 remote peer " + peer_id.substr(0, 12) + "\u2026";
}

// Hosting on, and the node's listener registered at the hub: its peers can
// find it in the roster, and it holds the lease id it earns leases with.
inline std::string host_and_register(hub_rig& hub, driver_node& n) {
  host(n);
  const json node = status(n)["node"];
  const std::string addr = node.value("listener_addr", "");
  const std::string installation = node.value("installation_id", "");
  EXPECT_FALSE(addr.empty()) << node.dump();
  EXPECT_TRUE(eventually([&] { return hub.registered(installation) == std::vector<std::string>{addr}; }))
      << "the node's registration never named " << addr;
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(n.data_dir() / "lease.id"); }));
  return addr;
}

// The node's identity as its data directory holds it.
inline node::node_identity identity_of(const driver_node& n) {
  auto [recorder, lines] = telemetry::new_memory_telemetry();
  auto id = node::load_or_create_identity(n.data_dir(), *recorder);
  if (!id) throw std::runtime_error("no identity in " + n.data_dir().string());
  return std::move(*id);
}

inline std::string utc_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A lease for `requester` signed with the hub's key, as the hub issues them
// after a capacity challenge: for peer_request, which then needs no
// challenge of its own (a chat turn earns its lease itself).
inline std::string lease_token_for(const hub_rig& hub, const node::node_identity& requester) {
  const auto now = std::chrono::system_clock::now();
  eligibility::eligibility_lease l;
  l.peer_id = requester.peer_id();
  l.installation_id = requester.installation_id();
  l.model_profile_id = hub.profile_id;
  l.issued_at = utc_text(now - 1min);
  l.expires_at = utc_text(now + 1h);
  l.lease_expires_at = utc_text(now + 1h);
  l.can_consume = true;
  l.slots = 1;
  l.queue_weight = 1;
  l.challenge_id = "harness";
  l.nonce = "harness";
  const auto payload = eligibility::lease_canonical_json(l);
  const auto sig = hub.hub.hub_key().sign(payload);
  return base64_encode(payload, base64_alphabet::url_safe, false) + "." +
         base64_encode(std::span<const std::uint8_t>(*sig), base64_alphabet::url_safe, false);
}

// The receipt a peer_request answered with: the serving peer's signature
// checks out for the requester, and the requester's countersignature under
// its own key.
inline void expect_receipt_signed_by_both(const json& answer, const node::node_identity& requester,
                                   const node::node_identity& server, const std::string& profile) {
  ASSERT_TRUE(answer.contains("receipt") && answer["receipt"].is_object()) << answer.dump();
  auto receipt = job_receipt_from_value(answer["receipt"]);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(node::check_job_receipt(*receipt, requester,
                                      node::receipt_expectation{receipt->request_id, profile,
                                                                server.peer_id(), {}}));
  auto v2 = to_receipt_v2(*receipt);
  ASSERT_TRUE(v2);
  auto signed_form = eligibility::receipt_canonical_json(*v2, true, false);
  auto sig = base64_decode(receipt->requester_signature, base64_alphabet::url_safe, base64_padding::none);
  ASSERT_TRUE(signed_form && sig);
  EXPECT_TRUE(requester.keys().verifying().verify(*signed_form, *sig));
}

// Our relay on QUIC at `host` (loopback unless told), run by the test on a
// thread of its own; its socket lives in the constructing thread's network
// namespace.
struct relay_rig {
  asio::io_context ioc;
  std::optional<piping_relay> relay;
  std::thread runner;

  explicit relay_rig(const asio::ip::address& host = asio::ip::address_v4::loopback()) {
    relay.emplace(ioc, seed_of(0x5a), host);
    runner = std::thread([this] {
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  // The relay stops answering at once, as a relay whose machine went away:
  // its socket reads nothing more, so the nodes' connections time out.
  void kill() {
    ioc.stop();
    if (runner.joinable()) runner.join();
  }
  ~relay_rig() { kill(); }
};

// Two nodes against `hub`; B reserves at the relay `relay_addr` (its
// relay.addr), registers [direct, circuit] and is served to A through the
// circuit; then kill_relay() makes the relay go, and B falls back to
// [direct] within a check and keeps attempting.
inline void relay_follows(hub_rig& hub, const std::string& relay_addr, const std::function<void()>& kill_relay) {
  node_harness h(driver_program, hub.endpoint());
  // The relay check and the membership cycle come from the environment
  // given to hosting: short here, so one check does not take 30 s.
  const node_options quick{{"--relay-check-ms", "300", "--membership-cycle-ms", "300"}, {}};
  auto& a = h.start_node("a", quick);
  auto& b = h.start_node("b", quick);
  {
    std::filesystem::create_directories(b.data_dir());
    std::ofstream(b.data_dir() / "relay.addr") << relay_addr << "\n";
  }
  host(a);
  host(b);
  const json b_node = status(b)["node"];
  const std::string direct = b_node.value("listener_addr", "");
  const std::string installation = b_node.value("installation_id", "");
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + identity_of(b).peer_id();

  // Reserved: "listener.bound" with the circuit, registered [direct, circuit].
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : b.log_events("listener.bound"))
      if (e.value("addr", "") == circuit) return true;
    return false;
  })) << "no listener.bound with " << circuit;
  ASSERT_TRUE(eventually([&] { return hub.registered(installation) == std::vector<std::string>{direct, circuit}; }));

  // A reaches B through the circuit alone.
  auto served = a.call("peer_request", {{"addresses", {circuit}}, {"peer_id", identity_of(b).peer_id()},
                                        {"message", served_prompt}, {"max_tokens", 12},
                                        {"capability_token", lease_token_for(hub, identity_of(a))}});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->value("route", ""), "relay");
  EXPECT_FALSE(served->value("text", "").empty());

  // The relay goes: back to [direct] within a check, and attempts resume
  // (the first failure is recorded).
  kill_relay();
  EXPECT_TRUE(eventually([&] { return hub.registered(installation) == std::vector<std::string>{direct}; }))
      << "the circuit stayed registered";
  // Attempts resume; failures are recorded at attempt 1 and then only every
  // 20th (each attempt at a dead relay waits out its dial limit, so the test
  // does not wait for the 20th).
  auto attempts = [&] {
    std::vector<std::string> seen;
    for (const auto& e : b.log_events("listener.error"))
      if (e.value("phase", "") == "relay_reserve") seen.push_back(field_text(e, "attempt"));
    return seen;
  };
  EXPECT_TRUE(eventually([&] { return !attempts().empty(); })) << "no failed attempt recorded after the relay went";
  const auto recorded = attempts();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0], "1");
  for (std::size_t i = 1; i < recorded.size(); ++i) EXPECT_EQ(std::stoi(recorded[i]) % 20, 0) << recorded[i];
  EXPECT_EQ(status(b)["node"].value("listener_addr", ""), direct);
}

}  // namespace cvn::testkit::driver_test
