// The hub as real node processes see it: the model commands under the hub
// key the driver is given at run time, and the stand-in hub's census and
// memory across its own restart.

#include <optional>

#include "cvn/testkit/fake_model_hub.hpp"
#include "cvn/testkit/hub_membership.hpp"
#include "cvn/types/digest.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

// Another valid Ed25519 key than the hub's: the catalog's signature fails under it.
std::string other_key_hex() {
  return to_hex(identity::key_pair::from_seed(identity::ed25519_seed{}).verifying().bytes());
}

TEST(NodeDriverHub, ModelCommandsCheckTheCatalogUnderTheRuntimeKey) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());

  struct key_case {
    const char* name;
    std::string key_hex;
    bool trusted;
  };
  const std::vector<key_case> cases{{"hub", hub.endpoint().key_hex, true}, {"other", other_key_hex(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& n = h.start_node(c.name, node_options{{}, {{"CVN_HUB_KEY_HEX", c.key_hex}}});
    ASSERT_TRUE(n.call("accept_privacy"));

    auto listed = n.call("list_models");
    auto downloaded = n.call("download_model");
    auto selected = n.call("select_model", {{"profileId", hub.profile_id}});
    if (!c.trusted) {
      // Every one refuses a catalog its key does not sign, and nothing is hosted.
      for (const auto* r : {&listed, &downloaded, &selected}) {
        ASSERT_FALSE(*r) << r->value().dump();
        EXPECT_NE(r->error().find("catalog signature verification FAILED"), std::string::npos) << r->error();
      }
      EXPECT_EQ(children_named(n.pid(), "llama-server"), 0);
      continue;
    }
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->is_array()) << listed->dump();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0].value("profile_id", ""), hub.profile_id);

    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(downloaded->value("profile_id", ""), hub.profile_id);
    EXPECT_EQ(downloaded->value("bytes", std::uint64_t{0}), std::filesystem::file_size(tiny_model_path()));

    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(selected->value("profile_id", ""), hub.profile_id);
    EXPECT_EQ(selected->value("hosting", false), true) << selected->dump();
    EXPECT_EQ(children_named(n.pid(), "llama-server"), 1);
  }
}

// The stand-in hub as a run of the local hub program has it: its own key
// file and state file under one folder, on one port that it takes again at
// each restart; the model hub beside it lives on across the restarts.
struct restartable_hub {
  temp_dir dir;
  identity::key_pair key = *local_hub::load_or_create_hub_key(dir / "hub.key");
  local_hub::served_model model;
  fake_model_hub files;
  std::uint16_t port = 0;
  std::optional<fake_hub> hub;
  std::optional<hub_membership> members;

  restartable_hub() {
    auto engine = local_hub::pinned_engine_build();
    if (!engine) throw std::runtime_error(engine.error());
    auto m = local_hub::describe_model(tiny_model_path(), *engine);
    if (!m) throw std::runtime_error(m.error());
    model = *m;
    files.serve(local_hub::hub_file(model));
    start(dir / "hub-state.json");
    port = static_cast<std::uint16_t>(std::stoi(hub->base_url().substr(hub->base_url().rfind(':') + 1)));
  }

  // Stops the hub (its state in memory goes with it) and starts it again on
  // the same port from `state_file`.
  void start(const std::filesystem::path& state_file) {
    members.reset();
    hub.reset();
    hub.emplace(std::nullopt, fake_hub_options{{}, key, port});
    local_hub::install_catalog_route(*hub, {model});
    members = local_hub::install_membership_routes(*hub, state_file);
    local_hub::install_stats_route(*hub, *members);
  }

  hub_endpoint endpoint() const { return {hub->base_url(), to_hex(key.public_key()), files.base_url()}; }
};

std::size_t requests_to(const fake_hub& hub, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : hub.requests()) n += r.path == path ? 1 : 0;
  return n;
}

TEST(NodeDriverHub, CensusCountsTheHostingNodeAndTheNodeOutlivesHubRestarts) {
  restartable_hub rig;
  node_harness h(driver_program, rig.endpoint());
  auto& n = h.start_node("n", node_options{{"--membership-cycle-ms", "300"}, {}});
  host(n);
  const std::string installation = status(n)["node"].value("installation_id", "");
  const std::string profile = rig.model.profile_id;

  // The page's census: this node, registered and serving the tiny model.
  auto census_counts = [&](std::uint64_t peers) {
    auto c = n.call("census");
    return c && c->value("peers_online", std::uint64_t{0}) == peers &&
           c->value("counts", json::object()).value(profile, std::uint64_t{0}) == peers;
  };
  ASSERT_TRUE(eventually([&] { return census_counts(1); })) << n.call("census").value_or(json()).dump();

  // Restarted on its state: the node goes on heartbeating under its session,
  // with no new enrollment and no refusal, and is counted again.
  rig.start(rig.dir / "hub-state.json");
  ASSERT_TRUE(eventually([&] { return requests_to(*rig.hub, "/api/v1/peers/heartbeat") >= 2; }));
  for (const auto& r : rig.hub->requests()) EXPECT_EQ(r.verify_error, "") << r.path;
  EXPECT_EQ(requests_to(*rig.hub, "/api/v1/auth/device/start"), 0u);
  EXPECT_TRUE(n.log_events("roster.error").empty()) << json(n.log_events("roster.error")).dump();
  EXPECT_TRUE(census_counts(1)) << n.call("census").value_or(json()).dump();

  // Restarted without it (the hub forgot the node): the node's registration
  // is refused, it enrolls again (approved at once) and registers anew.
  rig.start(rig.dir / "forgotten.json");
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : rig.members->registrations())
      if (r.installation_id == installation) return true;
    return false;
  })) << "the node never registered with the hub that forgot it";
  EXPECT_GE(requests_to(*rig.hub, "/api/v1/auth/device/start"), 1u);
  bool refused = false;
  for (const auto& e : n.log_events("roster.error")) refused |= e.value("error", "").find("401") != std::string::npos;
  EXPECT_TRUE(refused) << json(n.log_events("roster.error")).dump();
  EXPECT_TRUE(eventually([&] { return census_counts(1); })) << n.call("census").value_or(json()).dump();
  EXPECT_EQ(status(n)["node"].value("hosting", false), true);
}

}  // namespace
}  // namespace cvn::testkit
