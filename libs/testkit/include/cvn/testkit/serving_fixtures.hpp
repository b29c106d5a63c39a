#pragma once
// Leases, keys and clocks shared by the serving tests: a test hub key pair
// (not the program's pinned key) and lease tokens signed with it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/eligibility/lease.hpp"
#include "cvn/identity/ed25519.hpp"
#include "cvn/identity/timestamp.hpp"
#include "cvn/node/receipt_wire.hpp"
#include "cvn/node/serving_session.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/memory_stream.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_executor.hpp"
#include "cvn/types/base64.hpp"

namespace cvn::node::test {

inline identity::key_pair key_from_byte(std::uint8_t fill) {
  identity::ed25519_seed seed{};
  seed.fill(fill);
  return identity::key_pair::from_seed(seed);
}

inline const identity::key_pair& test_hub() {
  static const identity::key_pair hub = key_from_byte(0x42);
  return hub;
}

inline const std::string served_profile = "cvn1:" + std::string(64, 'a');
inline const std::string other_profile = "cvn1:" + std::string(64, 'b');

// Every serving test runs at this instant; leases below are valid for an
// hour around it.
inline identity::date_time test_now() { return identity::from_unix(1'767'225'600, 0, 0); }  // 2026-01-01

inline eligibility::eligibility_lease lease_for(std::string peer, std::string profile = served_profile,
                                               std::uint8_t queue_weight = 1) {
  eligibility::eligibility_lease l;
  l.peer_id = std::move(peer);
  l.installation_id = "inst-requester";
  l.model_profile_id = std::move(profile);
  l.issued_at = "2025-12-31T23:30:00Z";
  l.expires_at = "2026-01-01T00:30:00Z";
  l.lease_expires_at = "2026-01-01T00:30:00Z";
  l.can_consume = true;
  l.slots = 1;
  l.queue_weight = queue_weight;
  l.challenge_id = "ch";
  l.nonce = "n";
  return l;
}

// The token form: payload "." signature, both unpadded base64url; the
// payload is the signed canonical form itself.
inline std::string token_of(const eligibility::eligibility_lease& l,
                            const identity::key_pair& hub = test_hub()) {
  const auto payload = eligibility::lease_canonical_json(l);
  const auto sig = hub.sign(payload);
  return base64_encode(payload, base64_alphabet::url_safe, false) + "." +
         base64_encode(std::span<const std::uint8_t>(*sig), base64_alphabet::url_safe, false);
}

// ---- sessions over an in-memory stream ------------------------------------------

// Checks the receipt as the requester does (which verifies the server's
// signature with the dialled peer's key) and countersigns it.
inline bool receipt_checks_out(const job_receipt& receipt, const node_identity& requester,
                               const std::string& request_id, const node_identity& server) {
  return check_job_receipt(receipt, requester, receipt_expectation{request_id, served_profile, server.peer_id(), {}})
      .has_value();
}

// A serving node's context and a requester's session on an in-memory stream,
// with a scripted executor and a memory event log.
struct session_fixture {
  asio::io_context ioc;
  identity::key_pair node_keys = key_from_byte(1);
  identity::key_pair requester_keys = key_from_byte(2);
  std::string requester_peer = transport::peer_id::from_ed25519_key(requester_keys.public_key()).to_text();
  std::shared_ptr<telemetry::memory_log> log;
  std::shared_ptr<gateway::scripted_executor> executor;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  serving_context ctx{served_profile, nullptr, nullptr, test_hub().verifying(), nullptr, nullptr, {}, {}};

  explicit session_fixture(std::vector<gateway::attempt> script = {}) {
    auto [tel, memory] = telemetry::new_memory_telemetry();
    log = memory;
    executor = std::make_shared<gateway::scripted_executor>(std::move(script));
    ctx.identity = std::make_shared<const node_identity>(node_keys);
    ctx.executor = executor;
    ctx.admission = admission_new(8, 2, [this] { return mono; });
    ctx.telemetry = tel;
    ctx.now = test_now;
    ctx.timeouts.first_frame = std::chrono::seconds(5);
    ctx.timeouts.admission_wait = std::chrono::seconds(5);
    ctx.timeouts.idle = std::chrono::seconds(5);
    ctx.timeouts.write = std::chrono::seconds(5);
    ctx.timeouts.linger = std::chrono::milliseconds(100);
  }

  // A connected pair: the node's end (remote = the requester) and the
  // requester's end.
  std::pair<transport::peer_session, transport::peer_session> connect() {
    auto [a, b] = testkit::make_memory_duplex(ioc.get_executor());
    return {transport::peer_session(std::move(a), transport::peer_id::from_ed25519_key(requester_keys.public_key())),
            transport::peer_session(std::move(b), transport::peer_id::from_ed25519_key(node_keys.public_key()))};
  }

  // Runs `op` on the io_context to its end.
  template <class T>
  T await(asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr fault;
    bool done = false;
    // The value is stored from inside: a completion handler would need T to
    // be default constructible.
    auto run = [](asio::awaitable<T> o, std::optional<T>& dest) -> asio::awaitable<void> {
      dest.emplace(co_await std::move(o));
    };
    asio::co_spawn(ioc, run(std::move(op), out), [&](std::exception_ptr e) {
      fault = e;
      done = true;
    });
    testkit::run_until(ioc, [&] { return done; });
    if (fault) std::rethrow_exception(fault);
    return std::move(*out);
  }

  void await(asio::awaitable<void> op) {
    bool done = false;
    std::exception_ptr fault;
    asio::co_spawn(ioc, std::move(op), [&](std::exception_ptr e) {
      fault = e;
      done = true;
    });
    testkit::run_until(ioc, [&] { return done; });
    if (fault) std::rethrow_exception(fault);
  }

  // The events recorded under `name`, as parsed lines.
  std::vector<nlohmann::json> events(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : log->lines()) {
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == name) out.push_back(std::move(j));
    }
    return out;
  }

  inference_request request(std::string id, std::string token) const {
    inference_request r;
    r.request_id = std::move(id);
    r.profile_id = served_profile;
    r.capability_token = std::move(token);
    r.messages = {{"user", "hello"}};
    r.sampling.temperature = 0.5;
    r.sampling.top_p = 0.9;
    r.sampling.top_k = 40;
    r.max_tokens = 16;
    r.deadline_ms = 30000;
    return r;
  }
  // A request with a lease the hub issued to the requester's installation.
  inference_request leased_request(std::string id) const {
    auto lease = lease_for(requester_peer);
    lease.installation_id = node_identity(requester_keys).installation_id();
    return request(std::move(id), token_of(lease));
  }
};

}  // namespace cvn::node::test
