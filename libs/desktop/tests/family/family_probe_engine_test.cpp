// The family probe against peers on QUIC loopback. This desktop hosts a
// node on the tiny model (its engine drafts) and holds the family engine as
// hosting's start prepares it; each peer serves the composed loop with a
// family engine on the same model, pinned to the same prompt or to another
// one. The hub is a fake that enrolls, leases and answers a scripted roster.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/desktop/family/family_probe.hpp"
#include "cvn/desktop/family/family_prompt_pin.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/node/verifydrafts_composed.hpp"
#include "cvn/runtime/shutdown_signal.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/listener_task.hpp"
#include "lease_fixture.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::fake_hub;
using ids = std::vector<std::uint32_t>;

identity::key_pair keys_from_byte(std::uint8_t b) {
  identity::ed25519_seed seed{};
  seed.fill(b);
  return identity::key_pair::from_seed(seed);
}

json roster_row(const std::string& peer, std::vector<std::string> addresses) {
  return {{"peerId", peer},
          {"addresses", addresses},
          {"queueMs", 0},
          {"freeSlots", 1},
          {"leaseExpiresAt", "2026-03-01T10:00:00Z"},
          {"lastSeenAt", "2026-03-01T09:00:00Z"}};
}

json chat_answer(const std::string& content) {
  return {{"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

// A peer serving the composed loop on its own QUIC listener.
struct loopback_peer {
  std::string peer_id;
  std::string address;
};

class FamilyProbeOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lease challenge is timed on a scripted gateway, whose answer the
    // test holds.
    l_.gateway_reply = fake_hub::json_reply(200, chat_answer("ok"));
    l_.hub.on("GET", "/api/v1/peers", [this](const testkit::hub_request&) {
      std::lock_guard lock(roster_mutex_);
      return fake_hub::json_reply(200, {{"peers", roster_}});
    });

    node::node_config c = testkit::tiny_model_node_config(node_dir_.path() / "data", l_.profile);
    auto started = h_.start(c);
    ASSERT_TRUE(started) << node::display_text(started.error());
    auto hosting = std::make_shared<hosting_record>();
    hosting->node = std::move(*started);
    gateway_ = hosting->node.gateway_addr;
    hosting->node.gateway_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), l_.gateway.port());
    engine_ = hosting->node.runtime;

    // The prompt hosting's start would pin: the fixed prompt on this engine.
    auto pinned = l_.f.run(pinned_prompt_tokens(engine_, std::string(family_prompt_text)));
    ASSERT_TRUE(pinned && !pinned->empty());
    pinned_ = *pinned;

    auto family =
        node::load_family_engine(testkit::tiny_model_engine_config(32), testkit::accept_test_bundle,
                                 l_.profile, pinned_, engine_backend::cpu, pool_);
    ASSERT_TRUE(family) << runtime::display_text(family.error());
    family_ = std::make_shared<node::family_engine>(std::move(*family));
    // Another pin: the tiny model's answer follows the last token of its
    // context, so this one ends on a word of its sentence (2008, " model")
    // and is continued otherwise than the fixed prompt.
    auto narrow = node::load_family_engine(testkit::tiny_model_engine_config(5),
                                           testkit::accept_test_bundle, l_.profile,
                                           {100, 101, 102, 103, 2008}, engine_backend::cpu, pool_);
    ASSERT_TRUE(narrow) << runtime::display_text(narrow.error());
    narrow_ = std::make_shared<node::family_engine>(std::move(*narrow));

    auto inner = l_.f.lock();
    inner->hosting = hosting;
    inner->profile_id = l_.profile;
    inner->tracker = l_.tracker;
    inner->family_context = std::make_shared<family_context>();
    inner->family_context->verify_source = std::make_shared<node::verify_engine_source>(
        node::verify_engine_source{*family_});
  }

  void TearDown() override {
    stop_.send(true);
    for (auto& l : listeners_) l.stop();
    std::shared_ptr<hosting_record> hosting;
    {
      auto inner = l_.f.lock();
      hosting = std::move(inner->hosting);
      inner->family_context.reset();
    }
    if (hosting) {
      hosting->node.gateway_addr = gateway_;
      h_.stop(std::move(hosting->node));
    }
  }

  loopback_peer serve_peer(std::uint8_t seed, const node::family_engine& engine) {
    const auto keys = keys_from_byte(seed);
    auto ex = l_.f.runtime.executor();
    auto identity = std::make_shared<const node::node_identity>(keys);
    auto bundle = std::make_shared<node::family_verifier_bundle>();
    bundle->config = node::family_verifier_config(l_.profile, identity);
    bundle->engine_source = std::make_shared<node::verify_engine_source>(node::verify_engine_source{engine});
    bundle->roster = std::make_shared<node::family_lease_roster>(l_.hub.hub_key().verifying());
    node::serving_context ctx{l_.profile, identity, nullptr, l_.hub.hub_key().verifying(), nullptr, peer_log_, {},
                              {}};
    const auto& backend = backends_.emplace_back(keys.seed());
    auto quic = transport::new_quic_transport(backend, ex);
    if (!quic || !quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("the peer's listener did not bind");
    }
    loopback_peer out{node::node_identity(keys).peer_id(),
                      "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1"};
    auto [tx, rx] = transport::make_listener_queue(ex);
    listeners_.push_back(transport::spawn_listener_task(ex, transport::listener_source(std::move(*quic)), std::move(tx)));
    auto queue = node::spawn_serving_accept_loops(ex, std::move(rx), std::make_shared<node::relay_slot>(), peer_log_);
    asio::co_spawn(ex, node::composed_serving_loop(bundle, ctx, std::move(queue), stop_.subscribe()),
                   [this](std::exception_ptr e) {
                     if (e) loop_faults_.fetch_add(1);
                   });
    return out;
  }

  void list(json peers) {
    std::lock_guard lock(roster_mutex_);
    roster_ = std::move(peers);
  }

  json probe() {
    auto got = l_.f.run(family_probe_command(l_.f.ctx()));
    if (!got) throw std::runtime_error(got.error());
    return *got;
  }

  std::optional<std::string> verdict() { return l_.f.lock()->family_probe_verdict; }

  // Two peers serve the composed loop: one on this node's pin, one on another.
  void serve_a_peer_on_each_pin() {
    pin_file_ = l_.f.dir.path() / family_pin_file_name;
    same_ = serve_peer(0x51, *family_);
    other_ = serve_peer(0x52, *narrow_);
  }

  // The roster lists this node, a relayed address and an unroutable one: no
  // peer to probe.
  void probe_with_no_eligible_peer() {
    SCOPED_TRACE("no_eligible_peer");
    const std::string own = l_.id.peer_id();
    list({roster_row(own, {"/ip4/127.0.0.1/udp/1/quic-v1"}),
          roster_row(same_.peer_id, {same_.address + "/p2p/" + same_.peer_id + "/p2p-circuit"}),
          roster_row(other_.peer_id, {"/ip4/0.0.0.0/udp/1/quic-v1"})});
    EXPECT_EQ(probe(), json::parse(R"({"opened":false,"probed":false,"reason":"no_eligible_peer"})"));
    const auto events = l_.events("family.probe");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["level"], "info");
    EXPECT_EQ(events[0]["reason"], "no_eligible_peer");
    EXPECT_FALSE(verdict());
  }

  // The peer on the same pin, with no pin file here: the pairing is confirmed.
  void probe_the_same_pin_without_a_pin_file() {
    SCOPED_TRACE("same_pin_without_a_pin_file");
    list({roster_row(same_.peer_id, {same_.address})});
    const json got = probe();
    ASSERT_EQ(got["opened"], true) << got.dump() << "\n" << json(peer_memory_.second->lines()).dump(1);
    EXPECT_EQ(got["probed"], true);
    EXPECT_EQ(got["peer_id"], same_.peer_id);
    EXPECT_EQ(got["backend"], "cpu");
    EXPECT_EQ(got["batch_verify"], true);
    EXPECT_EQ(got["batch_window_max"], 32);
    EXPECT_EQ(got["pairing"], "pairing_confirmed");
    EXPECT_EQ(got["pairing_window"], 8);
    EXPECT_EQ(got["pairing_accepted"], 8);
    EXPECT_EQ(got["pairing_divergence"], nullptr);
    EXPECT_FALSE(got.contains("reason"));
    EXPECT_FALSE(got.contains("pairing_detail"));
    // The probe reads the pin; only hosting writes it.
    EXPECT_FALSE(fs::exists(pin_file_));
    EXPECT_EQ(verdict(), "pairing_confirmed");

    const auto pairing = l_.events("family.probe.pairing");
    ASSERT_EQ(pairing.size(), 1U);
    EXPECT_EQ(pairing[0]["pairing"], "pairing_confirmed");
    EXPECT_EQ(pairing[0]["window"], "8");
    const auto probes = l_.events("family.probe");
    ASSERT_EQ(probes.size(), 2U);
    EXPECT_EQ(probes[1]["level"], "info");
    EXPECT_EQ(probes[1]["peer"], same_.peer_id);
    EXPECT_EQ(probes[1]["opened"], "true");
  }

  // The peer on another pin: the session opens and the pins mismatch.
  void probe_a_peer_on_another_pin() {
    SCOPED_TRACE("another_pin_on_the_peer");
    list({roster_row(other_.peer_id, {other_.address})});
    const json got = probe();
    EXPECT_EQ(got["opened"], true) << got.dump();
    EXPECT_EQ(got["batch_window_max"], 5);
    EXPECT_EQ(got["pairing"], "pin_mismatch");
    EXPECT_EQ(got["pairing_window"], 5);
    EXPECT_LT(got["pairing_accepted"].get<std::uint32_t>(), 5U);
    EXPECT_EQ(verdict(), "pin_mismatch");
  }

  // The pin written to its file, and the peer on the same pin again.
  void probe_the_same_pin_from_the_file() {
    SCOPED_TRACE("same_pin_from_the_file");
    ASSERT_TRUE(write_family_pin_file(pin_file_, pinned_));
    list({roster_row(same_.peer_id, {same_.address})});
    const json got = probe();
    EXPECT_EQ(got["pairing"], "pairing_confirmed") << got.dump();
  }

  // A pin file that does not parse: unpinned, and the file is left as it is.
  void probe_with_an_unparsable_pin_file() {
    SCOPED_TRACE("unparsable_pin_file");
    ASSERT_TRUE(replace_file_whole(pin_file_, "1 two 3\n", 0644));
    const json got = probe();
    EXPECT_EQ(got["opened"], true) << got.dump();
    EXPECT_EQ(got["pairing"], "pin_unpinned");
    EXPECT_EQ(got["pairing_window"], nullptr);
    EXPECT_EQ(*read_file_whole(pin_file_), "1 two 3\n");
    EXPECT_EQ(verdict(), "pin_unpinned");
  }

  // A dial that fails keeps the verdict the last probe left.
  void probe_an_impostor() {
    SCOPED_TRACE("dial_failed_keeps_the_verdict");
    // The listed id is not the key that answers at that address.
    const std::string impostor = node::node_identity(keys_from_byte(0x53)).peer_id();
    list({roster_row(impostor, {same_.address})});
    const json got = probe();
    EXPECT_EQ(got, (json{{"opened", false}, {"peer_id", impostor}, {"probed", true}, {"reason", "dial_failed"}}));
    const auto probes = l_.events("family.probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.back()["reason"], "dial");
    EXPECT_EQ(probes.back()["peer"], impostor);
    EXPECT_EQ(verdict(), "pin_unpinned");
  }

  // An offer the peer refuses, and this node's engine backend put back after.
  void probe_a_peer_that_refuses_the_offer() {
    SCOPED_TRACE("refused_offer");
    // A node whose engine runs on Vulkan asks for a Vulkan verifier; the
    // peer's family engine runs on the CPU.
    std::optional<std::string> backend;
    {
      auto inner = l_.f.lock();
      auto& engine = inner->hosting->node.engine;
      ASSERT_TRUE(engine);
      backend = engine->backend;
      engine->backend = "vulkan";
    }
    list({roster_row(same_.peer_id, {same_.address})});
    const json got = probe();
    EXPECT_EQ(got["opened"], false) << got.dump();
    EXPECT_EQ(got["reason"], "peer_rejected");
    EXPECT_EQ(got["detail"], "peer rejected the offer: backend_mismatch");
    const auto probes = l_.events("family.probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.back()["level"], "warn");
    EXPECT_EQ(probes.back()["reason"], "peer_rejected");
    EXPECT_EQ(probes.back()["error"], got["detail"]);
    EXPECT_EQ(verdict(), "pin_unpinned");
    l_.f.lock()->hosting->node.engine->backend = *backend;
  }

  // No family engine here: the self-check cannot run.
  void probe_without_a_family_engine_here() {
    SCOPED_TRACE("no_family_engine_here");
    ASSERT_TRUE(write_family_pin_file(pin_file_, pinned_));
    l_.f.lock()->family_context.reset();
    list({roster_row(same_.peer_id, {same_.address})});
    const json got = probe();
    EXPECT_EQ(got["pairing"], "selfcheck_unavailable") << got.dump();
    EXPECT_EQ(got["pairing_detail"], "no local family engine (family tier off or degraded)");
    EXPECT_EQ(got["pairing_window"], 8);
  }

  // Declared first: the family engines' work runs here, and it outlives
  // every session that uses them.
  asio::thread_pool pool_{2};
  std::deque<transport::libp2p_backend> backends_;  // the peers' transports use them
  std::atomic<int> loop_faults_{0};
  node::fakes::node_harness h_;
  testkit::temp_dir node_dir_;
  test::lease_fixture l_{{}, "cvn1:" + std::string(64, 'a')};
  std::mutex roster_mutex_;
  json roster_ = json::array();  // guarded by roster_mutex_
  asio::ip::tcp::endpoint gateway_;
  std::shared_ptr<runtime::inference_runtime> engine_;
  ids pinned_;
  std::shared_ptr<node::family_engine> family_;  // pinned to pinned_, window 32
  std::shared_ptr<node::family_engine> narrow_;  // another pin, window 5
  std::pair<std::shared_ptr<telemetry::telemetry>, std::shared_ptr<telemetry::memory_log>>
      peer_memory_ = telemetry::new_memory_telemetry();
  std::shared_ptr<telemetry::telemetry> peer_log_ = peer_memory_.first;
  runtime::shutdown_sender stop_;
  std::vector<transport::listener_task_handle> listeners_;
  fs::path pin_file_;
  loopback_peer same_;   // on pinned_
  loopback_peer other_;  // on narrow_'s pin
};

// One set-up for every case: the engines are the expensive part.
TEST_F(FamilyProbeOnLoopback, OpensASessionAndNamesThePairing) {
  ASSERT_NO_FATAL_FAILURE(serve_a_peer_on_each_pin());
  ASSERT_NO_FATAL_FAILURE(probe_with_no_eligible_peer());
  ASSERT_NO_FATAL_FAILURE(probe_the_same_pin_without_a_pin_file());
  ASSERT_NO_FATAL_FAILURE(probe_a_peer_on_another_pin());
  ASSERT_NO_FATAL_FAILURE(probe_the_same_pin_from_the_file());
  ASSERT_NO_FATAL_FAILURE(probe_with_an_unparsable_pin_file());
  ASSERT_NO_FATAL_FAILURE(probe_an_impostor());
  ASSERT_NO_FATAL_FAILURE(probe_a_peer_that_refuses_the_offer());
  ASSERT_NO_FATAL_FAILURE(probe_without_a_family_engine_here());
  EXPECT_EQ(loop_faults_.load(), 0);
}

}  // namespace
}  // namespace cvn::desktop
