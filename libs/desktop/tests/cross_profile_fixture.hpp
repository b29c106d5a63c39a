/*
 * Builds the shared rig for chat tests that reach peers serving another model profile. The member
 * initialisers run in declaration order: the command fixture first, then the node identity it
 * loads, then the fake hub, its key and the hub_service over its URL, so each step can use the one
 * before it. The constructor registers the hub's catalog, roster and lease handlers and points the
 * settings' tracker at the hub. After that a test starts peers with start_peer or
 * start_serving_peer, lists them with list, can refuse profiles, then drives check or cross_family
 * and reads back events, hub requests and streamed deltas. Rosters and refused profiles are read
 * on hub handler calls and written by the test, so both are touched only under mutex.
 */
#pragma once
// What the tests of peers of another model share: a desktop state whose
// node identity is loaded, a fake hub on loopback that publishes a signed
// catalog of four model profiles, answers the rosters the test lists and
// issues lease tokens signed with its key (or refuses them per profile),
// serving peers on QUIC loopback that check those tokens, and a scripted
// stand-in for the node's own gateway.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "cvn/desktop/chat/cross_check.hpp"
#include "cvn/desktop/chat/cross_family_chat.hpp"
#include "cvn/desktop/chat/cross_profile_scan.hpp"
#include "cvn/desktop/core/hub_service.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/scripted_http_server.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "cvn/transport/listener_task.hpp"
#include "cvn/transport/multiaddr.hpp"
#include "model_fixture.hpp"

namespace cvn::desktop::test {

using nlohmann::json;
namespace ev = gateway::events;

// One serving peer on QUIC loopback, answering from a script.
struct other_model_peer {
  // Takes ownership of the identity and both executors; start_peer passes the same scripted
  // executor as both serves and script.
  other_model_peer(node::node_identity id, std::shared_ptr<gateway::executor> serves,
               std::shared_ptr<gateway::scripted_executor> script)
      : identity(std::move(id)), serving(std::move(serves)), executor(std::move(script)) {}
  // Copying is deleted because the backend, listener and stop signal belong to one running peer;
  // peers live behind unique_ptr so references handed out stay valid.
  other_model_peer(const other_model_peer&) = delete;
  other_model_peer& operator=(const other_model_peer&) = delete;

  node::node_identity identity;
  std::shared_ptr<gateway::executor> serving;
  std::shared_ptr<gateway::scripted_executor> executor;  // null: not scripted
  // Seeded from identity's keys, which works only because identity is declared above and so is
  // initialised first.
  transport::libp2p_backend backend{identity.keys().seed()};
  std::optional<transport::listener_task_handle> listener;
  runtime::shutdown_sender stop;
  // The QUIC multiaddr text of the loopback endpoint the listener bound; list() puts it in the
  // roster row as the peer's only address.
  std::string address;

  // Signals the serving loop subscribed to stop before stopping the listener that feeds it.
  ~other_model_peer() {
    stop.send(true);
    if (listener) listener->stop();
  }
};

// An answer as a peer's executor streams it: pieces of text, then a
// completion unless `complete` is false (an error event then ends it).
inline gateway::attempt answer_of(std::vector<std::string> pieces, bool complete = true, std::uint32_t tokens = 0) {
  gateway::attempt a;
  a.events.push_back(ev::accepted{});
  std::uint32_t index = 0;
  for (auto& p : pieces) a.events.push_back(ev::text_delta{std::move(p), index++});
  if (!complete) {
    a.events.push_back(ev::error{"engine_failed", false, std::nullopt});
    return a;
  }
  a.events.push_back(ev::usage{5, tokens, 1.0, 2.0});
  a.events.push_back(ev::done{gateway::finish_reason::stop});
  return a;
}

struct cross_fixture {
  test::command_fixture f;
  // Dereferences the identity loaded or created in the fixture's directory; f must be constructed
  // first, which its earlier declaration guarantees.
  node::node_identity id = *f.identity.get_or_init(f.dir.path(), *f.state->telemetry);
  testkit::fake_hub hub{id.keys().verifying()};
  // Read after hub is constructed, since it is declared below it; service then pins this key for
  // catalog checks.
  std::string hub_key = hub.hub_key_hex();
  std::shared_ptr<const hub_service> service =
      std::make_shared<const hub_service>(hub.base_url(), hub_key);

  // Four local model profiles; the test chooses which one answered.
  std::vector<std::string> names{"Model One", "Model Two", "Model Three", "Model Four"};
  std::vector<json> manifests;
  std::vector<std::string> profiles;

  std::mutex mutex;
  std::map<std::string, std::vector<json>> rosters;  // by profile; guarded by mutex
  std::set<std::string> refused_profiles;            // guarded by mutex

  std::vector<std::unique_ptr<other_model_peer>> peers;
  // Each started peer takes the next byte as its key seed (10, 11, 12, ...), so peers in one
  // fixture get distinct identities.
  std::atomic<std::uint8_t> next_key{10};

  cross_fixture() {
    json catalog = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Each profile gets its own repository name and a 64-character digest of one repeated
      // letter; for i = 2 that is "org/m2" with 64 'c' characters, so the four profile ids differ.
      manifests.push_back(test::model_manifest_json("org/m" + std::to_string(i), "m.gguf", std::string(64, 'a' + i)));
      catalog.push_back(test::catalog_entry(names[i], manifests.back()));
      profiles.push_back(test::profile_of(manifests.back()));
    }
    // The catalog is signed once here and the signed body is captured by value, so every GET
    // returns the same bytes.
    hub.on("GET", "/api/v1/catalog", [answer = hub.signed_catalog(1, "2026-01-05T09:00:00Z", catalog)](auto&) {
      return testkit::fake_hub::json_reply(200, answer);
    });
    // Takes the text after "profile_id=" up to the first '&' (or to the end when there is none)
    // and answers that profile's roster; only a profile with no roster entry gets the 503.
    hub.on("GET", "/api/v1/peers", [this](const testkit::hub_request& r) {
      const std::string key = "profile_id=";
      const auto at = r.query.find(key);
      std::string profile = r.query.substr(at + key.size(), r.query.find('&') - at - key.size());
      std::lock_guard l(mutex);
      auto it = rosters.find(profile);
      if (it == rosters.end()) return testkit::fake_hub::error_reply(503, "unavailable", "roster down", true);
      return testkit::fake_hub::json_reply(200, {{"peers", it->second}});
    });
    // A refused profile gets a 403; any other gets a lease for this node's peer id and
    // installation id, signed with the hub key that serving peers verify against.
    hub.on("POST", "/api/v1/peers/lease", [this](const testkit::hub_request& r) {
      const json body = json::parse(r.raw.body);
      const std::string profile = body.at("profileId");
      {
        std::lock_guard l(mutex);
        if (refused_profiles.count(profile)) {
          return testkit::fake_hub::error_reply(403, "lease_denied", "not for you", false);
        }
      }
      auto lease = node::test::lease_for(id.peer_id(), profile);
      lease.installation_id = id.installation_id();
      return testkit::fake_hub::json_reply(200, {{"token", node::test::token_of(lease, hub.hub_key())}});
    });
    {
      // The settings lock is held only for pointing the tracker at the fake hub.
      auto inner = f.lock();
      inner->tracker = hub.base_url();
    }
    // Writes lease.id owner-only and throws if the file cannot be replaced, so a test never runs
    // without it.
    write_lease_id("lease-1");
    // Every profile starts with an empty roster, so roster requests succeed with no peers until
    // list() adds one.
    for (const auto& p : profiles) rosters[p] = json::array();
  }

  void write_lease_id(const std::string& text) {
    if (!replace_file_whole(f.dir.path() / "lease.id", text, 0600)) throw std::runtime_error("lease.id");
  }

  // A peer serving `profile` from `script`, not yet listed in any roster.
  other_model_peer& start_peer(const std::string& profile, std::vector<gateway::attempt> script) {
    auto scripted = std::make_shared<gateway::scripted_executor>(std::move(script));
    return start_serving_peer(profile, scripted, scripted);
  }
  // A peer serving `profile` from `serves` (a node's own executor).
  other_model_peer& start_serving_peer(const std::string& profile, std::shared_ptr<gateway::executor> serves,
                                   std::shared_ptr<gateway::scripted_executor> scripted = nullptr) {
    // The peer's identity comes from the next key byte, independent of the node's own identity.
    auto p = std::make_unique<other_model_peer>(node::node_identity(node::test::key_from_byte(next_key++)),
                                            std::move(serves), std::move(scripted));
    auto ex = f.runtime.io().get_executor();
    auto quic = transport::new_quic_transport(p->backend, ex);
    if (!quic) throw std::runtime_error("quic transport");
    // Port 0 lets the system pick a free UDP port, which local_endpoint() reports afterwards.
    if (!quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("quic listen");
    }
    p->address = transport::quic_multiaddr_text(*quic->local_endpoint());
    // The sending half feeds the listener task with incoming connections; the receiving half goes
    // to the serving accept loops below.
    auto [listener_tx, listener_rx] = transport::make_listener_queue(ex);
    p->listener.emplace(transport::spawn_listener_task(ex, transport::listener_source(std::move(*quic)),
                                                       std::move(listener_tx)));
    // The context verifies lease tokens with the hub's verifying key, so tokens from the lease
    // handler pass and the check runs at the test clock.
    node::serving_context ctx{profile,
                              std::make_shared<const node::node_identity>(p->identity),
                              p->serving,
                              hub.hub_key().verifying(),
                              node::admission_new(node::serving_session_limit, node::serving_per_peer_session_limit),
                              f.state->telemetry,
                              node::test::test_now,
                              {}};
    auto queue = node::spawn_serving_accept_loops(ex, std::move(listener_rx), std::make_shared<node::relay_slot>(),
                                                  f.state->telemetry);
    // Detached with a handler that drops any exception; the loop ends when the peer's destructor
    // sends stop.
    asio::co_spawn(ex, node::serving_loop(std::move(queue), ctx, p->stop.subscribe()), [](std::exception_ptr) {});
    // Stored in peers so the peer lives as long as the fixture; the returned reference stays valid
    // because the vector holds pointers.
    peers.push_back(std::move(p));
    return *peers.back();
  }

  // A roster row with one free slot by default, zero queue time and fixed lease and last-seen
  // times.
  static json row(const std::string& peer_id, std::vector<std::string> addresses, int free_slots = 1) {
    return {{"peerId", peer_id},       {"addresses", addresses},   {"queueMs", 0},
            {"freeSlots", free_slots}, {"leaseExpiresAt", "2026-01-01T00:30:00Z"},
            {"lastSeenAt", "2026-01-01T00:00:00Z"}};
  }
  // `profile` is an index 0 to 3 into profiles; the row is appended under mutex because the hub's
  // roster handler reads concurrently.
  void list(std::size_t profile, json entry) {
    std::lock_guard l(mutex);
    rosters[profiles[profile]].push_back(std::move(entry));
  }
  // Lists a started peer by its peer id with its one QUIC address.
  void list(std::size_t profile, const other_model_peer& p) { list(profile, row(p.identity.peer_id(), {p.address})); }
  // From now on lease requests for this profile get 403 lease_denied.
  void refuse(std::size_t profile) {
    std::lock_guard l(mutex);
    refused_profiles.insert(profiles[profile]);
  }

  // Keeps only the telemetry events whose "event" field equals name, in log order.
  std::vector<json> events(std::string_view name) {
    std::vector<json> out;
    for (auto& e : f.events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // Counts recorded hub requests whose path equals `path` exactly.
  std::size_t hub_requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path == path;
    return n;
  }

  // Builds the request from profile indices: `hosted` empty means no hosted profile, `answered`
  // names the profile of the local reply; it runs cross_check_chat to completion and returns the
  // reply as the page would get it.
  json check(chat_reply reply, std::size_t answered, std::optional<std::size_t> hosted, std::string gateway_addr = {},
             std::vector<chat_turn> messages = {{"user", "What is the capital of France?"}}) {
    cross_check_request q{hosted ? std::optional(profiles[*hosted]) : std::nullopt,
                          profiles[answered],
                          hub.base_url(),
                          f.dir.path(),
                          std::move(gateway_addr),
                          std::move(messages),
                          f.state,
                          std::move(reply),
                          &f.runtime.blocking()};
    return chat_reply_json(f.run(cross_check_chat(std::move(q), service)));
  }

  // Runs one cross-family turn for the selected profile; text it streams reaches the shell as
  // chat-delta emissions that deltas() reads back.
  std::optional<chat_reply> cross_family_reply(std::size_t selected, std::vector<chat_turn> messages) {
    cross_family_turn t{std::nullopt, f.state,      hub.base_url(),
                        f.dir.path(), profiles[selected], std::move(messages),
                        chat_delta_emitter(f.shell), 0.5f, &f.runtime.blocking()};
    return f.run(cross_family_chat(std::move(t), service));
  }
  // The same as the page would see it.
  std::optional<json> cross_family(std::size_t selected, std::vector<chat_turn> messages) {
    auto reply = cross_family_reply(selected, std::move(messages));
    if (!reply) return std::nullopt;
    return chat_reply_json(*reply);
  }

  // Collects each chat-delta payload's "delta" text in the order the shell recorded it.
  std::vector<std::string> deltas() {
    std::vector<std::string> out;
    for (const auto& e : f.shell->emitted()) {
      if (e.name == "chat-delta") out.push_back(json::parse(e.payload)["delta"]);
    }
    return out;
  }
};

// A reply with only the members given.
inline chat_reply reply_with(std::string content, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> served_by = std::nullopt) {
  chat_reply r;
  r.content = std::move(content);
  r.mode = std::move(mode);
  r.served_by = std::move(served_by);
  return r;
}

// A ready-made local answer; check() takes its reply by value, so each use gets a copy.
inline const chat_reply paris_reply = reply_with("Paris.", "local single", "local");

// A stand-in for the node's own gateway that answers every chat request with
// the reply the test sets.
struct scripted_gateway {
  std::mutex mutex;
  testkit::scripted_reply reply;  // guarded by mutex
  // Every request gets a copy of the current reply taken under mutex, so a test may change it with
  // answer() while the server runs.
  testkit::scripted_http_server server{[this](const testkit::recorded_request&) {
    std::lock_guard l(mutex);
    return reply;
  }};
  // Replaces the reply for all later requests, always with a JSON content type.
  void answer(int status, const std::string& body) {
    std::lock_guard l(mutex);
    reply = testkit::scripted_reply{status, {{"Content-Type", "application/json"}}, body, {}};
  }
  void answer_text(const std::string& text) {
    // Wraps the text as a body whose choices hold one assistant message with that content.
    answer(200, json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump());
  }
  // Host and port only, with the port the server actually bound.
  std::string addr() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

}  // namespace cvn::desktop::test
