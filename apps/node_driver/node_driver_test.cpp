// Hosting across real nodes: each node is a separate process of the headless
// driver with its own HOME, engine and sockets, against one fake hub (the
// local stand-in hub's catalog and membership routes) and a model hub that
// serves the tiny model. Each test shares one hub and its nodes across its
// cases: every node start runs a real engine.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "cvn/desktop/membership/membership.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/types/cloud_manifest.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

TEST(NodeDriverHarness, TwoNodesHostRegisterAndServeEachOther) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& a = h.start_node("a");
  auto& b = h.start_node("b");

  // Both on, each in its own data directory: the four members, one gateway
  // each (the second takes a free port when the first holds 11435).
  std::vector<std::string> gateways;
  for (auto* n : {&a, &b}) {
    const json on = host(*n);
    EXPECT_EQ(on.value("profile_id", ""), hub.profile_id);
    std::vector<std::string> keys;
    for (const auto& [k, v] : on.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"gateway_addr", "hosting", "installation_id", "profile_id"}));
    gateways.push_back(on.value("gateway_addr", ""));
  }
  EXPECT_NE(gateways[0], gateways[1]);
  EXPECT_NE(identity_of(a).peer_id(), identity_of(b).peer_id());

  // B's listener: advertised on loopback QUIC and registered at the hub.
  const json b_node = status(b)["node"];
  const std::string b_addr = b_node.value("listener_addr", "");
  const std::string b_installation = b_node.value("installation_id", "");
  EXPECT_TRUE(b_addr.starts_with("/ip4/127.0.0.1/udp/") && b_addr.ends_with("/quic-v1")) << b_addr;
  ASSERT_TRUE(eventually([&] { return hub.registered(b_installation) == std::vector<std::string>{b_addr}; }))
      << "B's registration never named " << b_addr;
  const std::string b_peer = hub.peer_id_of(b_installation);
  EXPECT_EQ(b_peer, identity_of(b).peer_id());

  // A's requester, served by B's serving loop, with a receipt both sign.
  auto served = a.call("peer_request", {{"addresses", {b_addr}}, {"peer_id", b_peer}, {"message", served_prompt},
                                        {"max_tokens", 12}, {"capability_token", lease_token_for(hub, identity_of(a))}});
  ASSERT_TRUE(served) << served.error() << " " << json(a.log_events("lease.earn")).dump();
  EXPECT_FALSE(served->value("text", "").empty()) << served->dump();
  EXPECT_EQ(served->value("route", ""), "direct");
  expect_receipt_signed_by_both(*served, identity_of(a), identity_of(b), hub.profile_id);
  EXPECT_TRUE(eventually([&] { return !b.log_events("receipt.acked").empty(); }));

  // A peer id that is not B's is refused by the handshake, not served.
  const std::string a_peer = identity_of(a).peer_id();
  auto wrong = a.call("peer_request", {{"addresses", {b_addr}}, {"peer_id", a_peer}, {"message", "Hi"},
                                      {"capability_token", lease_token_for(hub, identity_of(a))}});
  EXPECT_FALSE(wrong);
}

TEST(NodeDriverHarness, OnOffCyclesGrowNothingAndLeaveNoEngine) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  auto& n = h.start_node("cycler");
  ASSERT_TRUE(n.call("accept_privacy"));

  // One cycle: exactly one engine while on; none, and no marker, once off.
  // Whether the cycle loaded the family engine: its library, once loaded,
  // stays in the process with its log file, and the governor may refuse it in
  // one cycle (this machine's memory past the ceiling) and admit it in another.
  bool family_loaded = false;
  auto cycle = [&](int i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    auto on = n.call("set_hosting", {{"on", true}});
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(children_named(n.pid(), "llama-server"), 1);
    const json family = status(n)["family"];
    family_loaded = family.is_object() && family.value("state", "") == "on";
    auto off = n.call("set_hosting", {{"on", false}});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, (json{{"hosting", false}}));
    EXPECT_TRUE(eventually([&] { return children_named(n.pid(), "llama-server") == 0; }))
        << "an engine outlived the switch-off";
    EXPECT_FALSE(std::filesystem::exists(n.data_dir() / "hosting.autostart"));
  };
  cycle(0);
  ASSERT_FALSE(HasFatalFailure());
  // Sockets and threads go a little after the answer (a listener's task ends
  // on its strand); wait for the count to settle before taking it.
  auto settled = [&] {
    auto first = footprint_of(n.pid());
    std::this_thread::sleep_for(200ms);
    auto second = footprint_of(n.pid());
    return first.threads == second.threads && first.descriptors == second.descriptors &&
           first.udp_ports == second.udp_ports;
  };
  ASSERT_TRUE(eventually(settled));
  // What the process holds once a first cycle has made everything that is
  // made once (identity, store, pools, and the family engine's library where
  // the governor admitted it).
  auto base = footprint_of(n.pid());
  bool base_has_family = family_loaded;
  // Off holds no UDP socket: the listener's went with it.
  EXPECT_TRUE(base.udp_ports.empty()) << json(base.udp_ports).dump();
  for (int i = 1; i <= 10; ++i) {
    cycle(i);
    ASSERT_FALSE(HasFatalFailure());
    if (family_loaded && !base_has_family) {
      // The first cycle the governor admitted: the library came in now.
      ASSERT_TRUE(eventually(settled));
      base = footprint_of(n.pid());
      base_has_family = true;
    }
  }
  // Nothing the cycles made stays: counts at most the first cycle's.
  EXPECT_TRUE(eventually([&] {
    const auto now = footprint_of(n.pid());
    return now.threads <= base.threads && now.descriptors <= base.descriptors &&
           now.udp_ports.size() <= base.udp_ports.size();
  })) << "threads " << footprint_of(n.pid()).threads << " (was " << base.threads << "), descriptors "
      << footprint_of(n.pid()).descriptors << " (was " << base.descriptors << "), UDP ports "
      << footprint_of(n.pid()).udp_ports.size() << " (was " << base.udp_ports.size() << "); descriptors now "
      << json(footprint_of(n.pid()).descriptor_targets).dump() << ", before " << json(base.descriptor_targets).dump();

  // Hosting on when the process dies: the next start resumes it by itself
  // (the autostart marker), on its first attempt. The log is the data
  // directory's, so only what the new process adds to it counts.
  ASSERT_TRUE(n.call("set_hosting", {{"on", true}}));
  const std::size_t logged_before = n.log_events("host.autostart").size();
  auto& again = h.restart_node("cycler");
  EXPECT_TRUE(eventually([&] {
    const auto events = again.log_events("host.autostart");
    for (std::size_t i = logged_before; i < events.size(); ++i)
      if (events[i].value("outcome", "") == "resumed") return field_text(events[i], "attempt") == "1";
    return false;
  })) << "hosting did not resume after the restart";
  EXPECT_EQ(status(again)["node"].value("hosting", false), true);
}

// The NUL-separated strings of /proc/<pid>/<file>.
std::vector<std::string> proc_strings(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string item; std::getline(in, item, '\0');) out.push_back(std::move(item));
  return out;
}

// Whether the engine process `pid` answers its health check: its port from
// its command line, its key from its environment (the test runs as the
// engine's user).
bool answers_health(pid_t pid) {
  const auto args = proc_strings(pid, "cmdline");
  const auto port = std::find(args.begin(), args.end(), "--port");
  if (port == args.end() || port + 1 == args.end()) return false;
  constexpr std::string_view key_var = "LLAMA_API_KEY=";
  std::string key;
  for (const auto& v : proc_strings(pid, "environ"))
    if (v.starts_with(key_var)) key = v.substr(key_var.size());
  try {
    const auto reply = http_request(static_cast<std::uint16_t>(std::stoi(*(port + 1))), "GET", "/health", {},
                                    {{"Authorization", "Bearer " + key}}, 2s);
    return reply.status == 200;
  } catch (const std::exception&) {
    return false;  // not listening yet, or gone
  }
}

// An engine that dies at every launch once it is healthy ends hosting: the
// status says so and why, the node stops its heartbeats and no engine is
// left, the wish to host stays; switched on again, the node runs one fresh
// engine with a whole restart budget, which answers a chat turn.
TEST(NodeDriverHarness, AnEngineThatKeepsDyingEndsHostingUntilSwitchedOnAgain) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  constexpr auto cycle = 200ms;
  auto& n = h.start_node("dying", {{"--membership-cycle-ms", std::to_string(cycle.count())}, {}});
  host_and_register(hub, n);
  ASSERT_FALSE(HasFailure());
  auto heartbeats = [&] {
    std::size_t count = 0;
    for (const auto& r : hub.hub.requests()) count += r.path == "/api/v1/peers/heartbeat";
    return count;
  };
  ASSERT_TRUE(eventually([&] { return heartbeats() > 0; })) << "the node never sent a heartbeat";

  // Every engine the node launches is killed once it answers: the first and
  // each of the supervisor's three restarts.
  std::set<pid_t> killed;
  ASSERT_TRUE(eventually([&] {
    for (pid_t engine : child_pids_named(n.pid(), "llama-server")) {
      if (killed.count(engine) == 0 && answers_health(engine) && ::kill(engine, SIGKILL) == 0)
        killed.insert(engine);
    }
    return killed.size() == 4;
  })) << killed.size() << " engines killed";

  json node;
  ASSERT_TRUE(eventually([&] {
    node = status(n)["node"];
    return node["engine_stopped"].is_object();
  })) << node.dump();
  EXPECT_EQ(node["hosting"], false);
  EXPECT_EQ(node["engine_stopped"]["code"], "restart_budget_exhausted");
  EXPECT_EQ(node["engine_stopped"]["ends"], 4);
  EXPECT_EQ(node["engine_stopped"]["last_exit"], "signal 9 (SIGKILL)");
  EXPECT_TRUE(node["engine_stopped"].value("text", "").ends_with("switch hosting on to start it again"))
      << node.dump();
  EXPECT_EQ(children_named(n.pid(), "llama-server"), 0);
  // The user did not switch hosting off: the next launch hosts again.
  EXPECT_TRUE(std::filesystem::exists(n.data_dir() / "hosting.autostart"));
  // Heartbeats stop: the hub's count holds still over several cycles, which
  // a membership loop still running would not let it.
  EXPECT_TRUE(eventually([&] {
    const std::size_t before = heartbeats();
    std::this_thread::sleep_for(5 * cycle);
    return heartbeats() == before;
  })) << "heartbeats went on after hosting ended";

  // On again: one engine, with the whole budget (a crash is restarted, and
  // hosting stays on), that answers a chat turn.
  auto on = n.call("set_hosting", {{"on", true}});
  ASSERT_TRUE(on) << on.error();
  const std::vector<pid_t> engines = child_pids_named(n.pid(), "llama-server");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_TRUE(status(n)["node"]["engine_stopped"].is_null());
  ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto now = child_pids_named(n.pid(), "llama-server");
    return now.size() == 1 && now[0] != engines[0] && answers_health(now[0]);
  })) << "the crashed engine was not restarted";
  auto reply = n.call("send_chat", {{"message", served_prompt}, {"maxTokens", 8}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->value("content", "").empty()) << reply->dump();
  EXPECT_EQ(status(n)["node"]["hosting"], true);
}

TEST(NodeDriverHarness, CloudSideServeAndPairingOff) {
  hub_rig hub;
  // The event log redacts profile ids, so the event is matched by its members.
  hub.add_cloud_profile(cloud_provider::deepseek, "deepseek-chat");
  node_harness h(driver_program, hub.endpoint());
  auto& n = h.start_node("mixed");
  auto staged = n.call("set_cloud_key", {{"provider", "deepseek"}, {"key", "sk-test-not-a-real-key"}});
  ASSERT_TRUE(staged) << staged.error();

  // A staged key and a cloud model of its provider: served beside the local
  // one, and said so.
  const json on = host(n);
  EXPECT_EQ(on.value("profile_id", ""), hub.profile_id);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : n.log_events("host.mixed"))
      if (e.value("level", "") == "info" && e.contains("local") && e.contains("cloud")) return true;
    return false;
  })) << "no host.mixed info event";
  ASSERT_TRUE(n.call("set_hosting", {{"on", false}}));

  // Without swarm pairing no listener can serve it: the warning says why.
  ASSERT_TRUE(n.call("set_pairing_allowed", {{"allowed", false}}));
  ASSERT_TRUE(n.call("set_hosting", {{"on", true}}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : n.log_events("host.mixed"))
      if (e.value("level", "") == "warn" && e.value("phase", "") == "cloud_side_serve" &&
          e.value("error", "") == "cloud side-serve listener failed to bind")
        return true;
    return false;
  })) << "no host.mixed warning with pairing off";
  // Hosting itself runs without a listener: family off for that reason, and
  // the hub holds the placeholder address.
  const json s = status(n);
  EXPECT_TRUE(s["node"]["listener_addr"].is_null());
  EXPECT_EQ(s["family"].value("reason", ""), "pairing_disabled") << s["family"].dump();
  const std::string installation = s["node"].value("installation_id", "");
  EXPECT_TRUE(eventually([&] {
    return hub.registered(installation) == std::vector<std::string>{std::string(desktop::unbound_listen_address)};
  })) << "registered: " << json(hub.registered(installation).value_or(std::vector<std::string>{})).dump();
  EXPECT_TRUE(n.call("set_hosting", {{"on", false}}));
}

TEST(NodeDriverHarness, RelayReservationFollowsTheRelay) {
  hub_rig hub;
  relay_rig relay;
  relay_follows(hub, relay.relay->address(), [&] { relay.kill(); });
}

}  // namespace
}  // namespace cvn::testkit
