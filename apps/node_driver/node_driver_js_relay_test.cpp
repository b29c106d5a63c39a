// The relay scenario of the node driver's tests against a standard libp2p
// circuit relay v2 (JavaScript, QUIC) instead of ours: it does not speak our
// admission protocol, so the nodes reserve without a ticket.

#include "cvn/testkit/relay_node.hpp"
#include "cvn/types/digest.hpp"
#include "js_peer.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using namespace driver_test;

TEST(NodeDriverJsRelay, ReservationFollowsTheRelay) {
  hub_rig hub;
  temp_dir dir;
  transport::test::js_peer relay(dir.path(), CVN_INTEROP_RELAY_SCRIPT, {to_hex(seed_of(51)), "none"});
  auto hello = relay.wait_for("peer_id");
  ASSERT_TRUE(hello) << relay.log();
  relay_follows(hub, (*hello)["addrs"][0].get<std::string>(), [&] { relay.stop(); });
}

}  // namespace
}  // namespace cvn::testkit
