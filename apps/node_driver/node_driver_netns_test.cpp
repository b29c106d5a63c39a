// Two nodes that cannot reach each other, served through a relay for real.
// Each node runs in a network namespace of its own, joined by a veth pair on
// a subnet of its own to a middle namespace that holds the hub, the model
// hub and our relay and does not forward: a node reaches the middle's
// addresses, never the other node. Only these namespaces' veth pairs and
// loopbacks carry traffic.
//
//   a (10.77.1.2) ── 10.77.1.1 [middle: hub, relay on 10.77.2.1] 10.77.2.1 ── b (10.77.2.2)
//
// The nodes accept plain http only on loopback, so each node namespace has
// forwarders of ours: 127.0.0.1:P there goes over the veth pair to the
// middle's address, where a second forwarder hands it to the hub on the
// middle's 127.0.0.1:P. The relay listens on the middle's address on B's
// link; A reaches it too, since a packet for a middle address is the
// middle's own and needs no forwarding.
//
// Needs root and iproute2; skipped otherwise.

#include <unistd.h>

#include <map>
#include <memory>

#include "cvn/testkit/netns.hpp"
#include "cvn/transport/unreachable_addresses.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace driver_test;

// Namespaces of this test are <prefix><pid>-<role>, so a run killed before
// its clean-up is recognised and removed by the next.
constexpr const char* namespace_prefix = "cvnrelayed";

struct arm {
  const char* node;
  const char* middle_ip;  // the middle's end of this node's link
  const char* node_ip;
};
constexpr arm arm_a{"a", "10.77.1.1", "10.77.1.2"};
constexpr arm arm_b{"b", "10.77.2.1", "10.77.2.2"};

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

std::vector<std::string> namespaces_named(const std::string& stem) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/var/run/netns", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(stem)) out.push_back(it->path().filename().string());
  return out;
}

// The whole scenario; everything it made goes when it returns, on every
// path: the nodes first, then the forwarders, relay and hub, then the
// namespaces (declared first, removed last).
void served_only_through_the_circuit(const std::string& stem, std::string& skipped) {
  auto middle = network_namespace::make(stem + "mid");
  if (!middle) {
    skipped = middle.error();
    return;
  }
  std::map<std::string, std::unique_ptr<network_namespace>> node_ns;
  for (const arm& arm : {arm_a, arm_b}) {
    auto ns = network_namespace::make(stem + arm.node);
    ASSERT_TRUE(ns) << ns.error();
    auto joined = join_by_veth(**middle, "to-"s + arm.node, arm.middle_ip + "/30"s, **ns, "to-mid",
                               arm.node_ip + "/30"s);
    // A machine that makes namespaces but no veth pairs (a container
    // without the veth driver) cannot run this either.
    if (!joined) {
      skipped = "no veth pair: " + joined.error();
      return;
    }
    // Everything a node sends goes to the middle, which drops what is not
    // addressed to the middle itself.
    auto routed = (*ns)->ip({"route", "add", "default", "via", arm.middle_ip});
    ASSERT_TRUE(routed) << routed.error();
    node_ns[arm.node] = std::move(*ns);
  }
  auto no_forwarding = (*middle)->set_net_setting("ipv4/ip_forward", "0");
  ASSERT_TRUE(no_forwarding) << no_forwarding.error();

  // The hub, model hub and relay make their sockets inside the middle.
  std::optional<hub_rig> hub;
  std::optional<relay_rig> relay;
  {
    namespace_scope in((*middle)->name());
    hub.emplace();
    relay.emplace(asio::ip::make_address(arm_b.middle_ip));
  }
  const std::string relay_addr = relay->relay->address();
  ASSERT_TRUE(relay_addr.starts_with("/ip4/"s + arm_b.middle_ip + "/udp/")) << relay_addr;

  std::vector<std::unique_ptr<tcp_forwarder>> forwarders;
  for (const arm& arm : {arm_a, arm_b}) {
    const std::string ns = node_ns.at(arm.node)->name();
    for (const std::uint16_t port : {port_of(hub->hub.base_url()), hub->files.port()}) {
      forwarders.push_back(std::make_unique<tcp_forwarder>(netns_endpoint{ns, "127.0.0.1", port},
                                                           netns_endpoint{ns, arm.middle_ip, port}));
      forwarders.push_back(std::make_unique<tcp_forwarder>(netns_endpoint{(*middle)->name(), arm.middle_ip, port},
                                                           netns_endpoint{(*middle)->name(), "127.0.0.1", port}));
    }
  }

  node_harness h(driver_program, hub->endpoint());
  auto start = [&](const arm& arm) -> driver_node& {
    node_options o;
    // B ends a session that brings no request within ten seconds rather
    // than five minutes, so that a turn of A's meets a kept circuit B has
    // ended; long enough that A's turns one after the other share one.
    if (&arm == &arm_b) o.driver_args = {"--serving-idle-ms", "10000"};
    // The route probe towards the middle picks the node's veth address as
    // the one its listener advertises.
    o.env = {{"CVN_ROUTE_PROBE_ADDR", arm.middle_ip + ":80"s}};
    o.netns = node_ns.at(arm.node)->name();
    return h.start_node(arm.node, std::move(o));
  };
  auto& a = start(arm_a);
  auto& b = start(arm_b);
  std::filesystem::create_directories(b.data_dir());
  std::ofstream(b.data_dir() / "relay.addr") << relay_addr << "\n";
  host(a);
  host(b);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const json b_node = status(b)["node"];
  const std::string direct = b_node.value("listener_addr", "");
  const std::string installation = b_node.value("installation_id", "");
  const std::string b_peer = identity_of(b).peer_id();
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + b_peer;
  EXPECT_TRUE(direct.starts_with("/ip4/"s + arm_b.node_ip + "/udp/")) << direct;
  ASSERT_TRUE(eventually([&] { return hub->registered(installation) == std::vector<std::string>{direct, circuit}; }))
      << "B never registered [direct, circuit]; last: "
      << json(hub->registered(installation).value_or(std::vector<std::string>{})).dump();

  // B's own address is out of A's reach: the middle does not forward.
  const std::string lease = lease_token_for(*hub, identity_of(a));
  auto refused = a.call("peer_request", {{"addresses", {direct}}, {"peer_id", b_peer}, {"message", served_prompt},
                                         {"max_tokens", 12}, {"capability_token", lease}});
  ASSERT_FALSE(refused) << "A reached B directly: " << refused->dump();
  EXPECT_TRUE(refused.error().starts_with("dial: ")) << refused.error();

  // Through B's circuit: served, with a receipt A checks and countersigns
  // and B accepts.
  auto served = a.call("peer_request", {{"addresses", {circuit}}, {"peer_id", b_peer}, {"message", served_prompt},
                                        {"max_tokens", 12}, {"capability_token", lease}});
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->value("route", ""), "relay");
  EXPECT_FALSE(served->value("text", "").empty()) << served->dump();
  expect_receipt_signed_by_both(*served, identity_of(a), identity_of(b), hub->profile_id);
  EXPECT_TRUE(eventually([&] { return !b.log_events("receipt.acked").empty(); })) << "B never took the receipt";

  // The page's own command: A's chat turn finds B in the roster and is
  // served through B's circuit, and B's receipt reaches the hub.
  const std::string a_installation = status(a)["node"].value("installation_id", "");
  ASSERT_TRUE(eventually([&] { return hub->registered(a_installation).has_value(); })) << "A never registered";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(a.data_dir() / "lease.id"); }));
  const std::size_t results_before = hub->members.job_results().size();
  auto reply = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value("served_by", ""), "swarm") << reply->dump();
  EXPECT_EQ(reply->value("mode", ""), "swarm \u2014 remote peer " + b_peer.substr(0, 12) + "\u2026 (relayed)")
      << reply->dump() << " " << json(a.log_events("lease.earn")).dump();
  EXPECT_FALSE(reply->value("content", "").empty());
  ASSERT_TRUE(eventually([&] { return hub->members.job_results().size() > results_before; }))
      << "no job result at the hub";
  expect_receipt_signed_by_both(hub->members.job_results().back(), identity_of(a), identity_of(b),
                                hub->profile_id);

  // Family verification dialled B's direct address for that turn and waited
  // out its handshake; the next turns pass over it and are served through
  // the circuit at once.
  auto chat_engagements = [&] {
    std::vector<json> out;
    for (auto& e : a.log_events("family.engage"))
      if (e.value("phase", "") == "chat") out.push_back(std::move(e));
    return out;
  };
  const std::vector<json> first_engage = chat_engagements();
  ASSERT_EQ(first_engage.size(), 1u) << json(first_engage).dump();
  EXPECT_EQ(first_engage[0].value("reason", ""), "dial_failed") << first_engage[0].dump();
  EXPECT_NE(first_engage[0].value("detail", ""), transport::passed_over_text) << first_engage[0].dump();
  const std::string relayed_mode = "swarm \u2014 remote peer " + b_peer.substr(0, 12) + "\u2026 (relayed)";
  auto again = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value("mode", ""), relayed_mode) << again->dump();
  const std::vector<json> engaged = chat_engagements();
  ASSERT_EQ(engaged.size(), 2u) << json(engaged).dump();
  EXPECT_EQ(engaged[1].value("reason", ""), "dial_failed") << engaged[1].dump();
  EXPECT_EQ(engaged[1].value("detail", ""), transport::passed_over_text) << engaged[1].dump();

  // B ends the circuit session A kept once it idles past B's limit (the
  // sessions before it were ended already, or carried this turn); A's next
  // turn is still B's, through a circuit afresh.
  auto idle_ends = [&] {
    std::size_t n = 0;
    for (const auto& e : b.log_events("serving.session_ended"))
      n += field_text(e, "code").find("timed out") != std::string::npos ? 1 : 0;
    return n;
  };
  const std::size_t ended_before = idle_ends();
  ASSERT_TRUE(eventually([&] { return idle_ends() > ended_before; }))
      << json(b.log_events("serving.session_ended")).dump();
  auto after_pause = a.call("send_chat", {{"message", served_prompt}, {"maxTokens", 12}});
  ASSERT_TRUE(after_pause) << after_pause.error();
  EXPECT_EQ(after_pause->value("mode", ""), relayed_mode) << after_pause->dump();
  EXPECT_EQ(a.log_events("chat.swarm.fallback"), std::vector<json>{});
}

TEST(NodeDriverNetns, PeersApartAreServedOnlyThroughTheRelay) {
  if (const auto why = namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << "network namespaces cannot be made here (" << why << ")";
  remove_stale_namespaces(namespace_prefix);
  const std::string stem = namespace_prefix + std::to_string(::getpid()) + "-";
  std::string skipped;
  served_only_through_the_circuit(stem, skipped);
  if (!skipped.empty()) GTEST_SKIP() << "network namespaces cannot be made here: " << skipped;
  EXPECT_EQ(namespaces_named(stem), std::vector<std::string>{}) << "a namespace outlived the test";
}

}  // namespace
}  // namespace cvn::testkit
