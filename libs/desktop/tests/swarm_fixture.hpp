#pragma once
// What the swarm chat tests share: this node (A) enrolled at a fake hub
// whose roster route answers what the test sets, a lease token A presents,
// a scripted executor for A's local fallback, and a serving peer (B) on
// QUIC loopback with an executor of the test's choosing.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/desktop/chat/swarm_chat.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/testkit/relay_node.hpp"
#include "cvn/testkit/scripted_executor.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "lease_fixture.hpp"

namespace cvn::desktop::test {

// A peer that serves `profile` with `executor` and trusts leases of the
// serving tests' hub key, as hosting runs it: listening on 127.0.0.1, or,
// given a relay's address, reachable only through its reservation there.
struct serving_peer {
  serving_peer(asio::io_context& io, std::shared_ptr<gateway::executor> executor, const std::string& profile,
               std::optional<std::string> relay = std::nullopt) {
    auto [recorder, memory] = telemetry::new_memory_telemetry();
    log = memory;
    auto [listener_tx, listener_rx] = transport::make_listener_queue(io.get_executor());
    auto slot = std::make_shared<node::relay_slot>();
    if (relay) {
      host.emplace(identity.keys().seed());
      auto reserved = testkit::wait_for(io, testkit::reserve(&*host, *relay), std::chrono::seconds(60));
      if (!reserved) throw std::runtime_error("no reservation: " + transport::display_text(reserved.error()));
      slot->attach(node::relayed_session_source_of(std::move(*host->client)));
      address = host->circuit_address(*relay);
      { auto closed = std::move(listener_tx); }
    } else {
      transport::libp2p_backend backend(identity.keys().seed());
      auto quic = transport::new_quic_transport(backend, io.get_executor());
      if (!quic || !quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)))
        throw std::runtime_error("the serving peer does not listen");
      address = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
      listener.emplace(transport::spawn_listener_task(
          io.get_executor(), transport::listener_source(std::move(*quic)), std::move(listener_tx)));
    }
    relay_slot = slot;
    node::serving_context ctx{profile,
                              std::make_shared<const node::node_identity>(identity),
                              std::move(executor),
                              node::test::test_hub().verifying(),
                              node::admission_new(node::serving_session_limit, node::serving_per_peer_session_limit),
                              recorder,
                              node::test::test_now,
                              {}};
    auto queue = node::spawn_serving_accept_loops(io.get_executor(), std::move(listener_rx), slot, recorder);
    asio::co_spawn(io, node::serving_loop(std::move(queue), ctx, stop.subscribe()),
                   [this](std::exception_ptr) { loop_ended = true; });
  }
  ~serving_peer() {
    stop.send(true);
    if (listener) listener->stop();
    relay_slot->detach();
    testkit::wait_until([&] { return loop_ended.load(); });
  }

  // The relay's reservation reports its losses here while it lives.
  std::optional<testkit::reserved_node> host;
  node::node_identity identity{node::test::key_from_byte(0x21)};
  std::string address;  // direct, or the circuit through the relay
  std::shared_ptr<telemetry::memory_log> log;
  std::optional<transport::listener_task_handle> listener;
  std::shared_ptr<node::relay_slot> relay_slot;
  runtime::shutdown_sender stop;
  std::atomic<bool> loop_ended{false};
};

inline nlohmann::json swarm_row(const std::string& peer, std::vector<std::string> addresses, int free_slots = 1) {
  return {{"peerId", peer},         {"addresses", addresses},
          {"queueMs", 5},           {"freeSlots", free_slots},
          {"leaseExpiresAt", "2026-03-01T10:00:00Z"}, {"lastSeenAt", "2026-03-01T09:00:00Z"}};
}

struct swarm_fixture : lease_fixture {
  // Serving peers check the lease's profile id, which must have the
  // catalog's form.
  const std::string swarm_profile = node::test::served_profile;
  std::mutex roster_mutex;
  nlohmann::json roster = nlohmann::json::array();  // guarded by roster_mutex
  std::shared_ptr<gateway::scripted_executor> local = std::make_shared<gateway::scripted_executor>(
      std::vector<gateway::attempt>{});

  swarm_fixture() {
    hub.on("GET", "/api/v1/peers", [this](const testkit::hub_request&) {
      std::lock_guard l(roster_mutex);
      return testkit::fake_hub::json_reply(200, {{"peers", roster}});
    });
  }

  void set_roster(nlohmann::json rows) {
    std::lock_guard l(roster_mutex);
    roster = std::move(rows);
  }

  void script_local(std::vector<gateway::attempt> script) {
    local = std::make_shared<gateway::scripted_executor>(std::move(script));
  }

  // A lease of the serving tests' hub for this node.
  std::string lease_token() const {
    auto lease = node::test::lease_for(id.peer_id(), swarm_profile);
    lease.installation_id = id.installation_id();
    return node::test::token_of(lease);
  }

  swarm_turn turn(execution_preset preset = execution_preset::fast) {
    swarm_turn t;
    t.lease = lease_token();
    t.max_tokens = 16;
    t.state = f.state;
    t.hub = tracker;
    t.data_dir = f.dir.path();
    t.profile_id = swarm_profile;
    t.serving_executor = local;
    t.messages = {{"user", "Hello there"}};
    t.emitter = chat_delta_emitter(f.shell);
    t.temperature = 0;
    t.preset = preset;
    t.blocking = &f.runtime.blocking();
    return t;
  }

  // The turn with the shadow policy's variables unset, unless `env` says.
  std::optional<nlohmann::json> run_turn(swarm_turn t, family_verified_chat_fn family_verified = {},
                                         env_reader env = [](std::string_view) { return std::optional<std::string>(); }) {
    auto reply = f.run(swarm_chat(std::move(t), swarm_chat_options{std::move(family_verified), std::move(env)}));
    if (!reply) return std::nullopt;
    return chat_reply_json(*reply);
  }

  // The recorded events from the `from`th on, parsed (the log keeps far
  // more lines than one test records).
  std::size_t mark() const { return f.log->lines().size(); }
  std::vector<nlohmann::json> events_since(std::size_t from) {
    auto all = f.events();
    return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  // The texts of every "chat-delta" the page was sent, in order.
  std::string page_text() {
    std::string out;
    for (const auto& e : f.shell->emitted()) {
      if (e.name == "chat-delta") out += nlohmann::json::parse(e.payload)["delta"].get<std::string>();
    }
    return out;
  }
};

}  // namespace cvn::desktop::test
