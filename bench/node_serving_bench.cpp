// A chat served to a peer over QUIC loopback (requester dial task, serving
// admission and session, the node's local executor) against the same chat
// run on that local executor directly, as the node's own gateway runs it,
// on one engine and the tiny model. Each iteration runs both in turn, so the
// load of a shared machine falls on both alike; the counters give tokens per
// second of each and their ratio (peer over local).
// Run: build/bench/bench_node_serving.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "cvn/node/node.hpp"
#include "cvn/node/remote.hpp"
#include "cvn/node/serving.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/serving_fixtures.hpp"
#include "cvn/testkit/temp_dir.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/transport/libp2p_backend.hpp"
#include "node_bench_host.hpp"

namespace {

using namespace cvn;
using testkit::wait_for;
using clock_type = std::chrono::steady_clock;
// Each chat asks for at most this many tokens, and both the local and the peer request take it
// through request(); the rate counters divide the usage event's completion tokens, not this cap,
// by the measured time.
constexpr std::uint32_t tokens_per_run = 96;

// Figures of one chat: `seconds` from just before the request to the end of its event stream,
// `tokens` from the last usage event, and `failure` set from an error event or a failed start;
// only an empty `failure` lets the iteration count.
struct run_figures {
  double seconds = 0;
  std::uint32_t tokens = 0;
  std::string failure;
};

// Reads a stream of executor events to its end.
template <class Stream>
asio::awaitable<run_figures> drain(Stream& stream, clock_type::time_point start) {
  // The loop runs until next() yields nothing. A later usage event overwrites an earlier one, and
  // an error event does not stop the reading, so the time always covers the whole stream.
  run_figures out;
  while (auto ev = co_await stream.next()) {
    if (auto* u = std::get_if<gateway::events::usage>(&*ev)) out.tokens = u->completion_tokens;
    if (auto* e = std::get_if<gateway::events::error>(&*ev)) out.failure = e->code;
  }
  out.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  co_return out;
}

// Node B hosts the engine and serves it on QUIC; A is a requester identity.
struct serving_fixture {
  bench::node_host host;
  asio::io_context& ioc = host.ioc;
  // Signalled in the destructor to end the serving loop started in the constructor.
  runtime::shutdown_sender stop_serving;
  testkit::temp_dir dir;
  std::optional<node::node> running;
  std::optional<transport::listener_task_handle> listener;
  std::string address;
  std::string b_peer;
  // The requester identity: its peer id gets the lease, and it is the identity each dial in peer()
  // presents.
  node::node_identity a{node::test::key_from_byte(2)};
  std::string token;
  // Pre-incremented in request(), so the first request id is "bench-1" and no two requests share
  // an id.
  std::uint64_t next_id = 0;

  // Clearing these variables keeps the node from taking an external engine server from the
  // environment, as the gateway benchmark's fixture makes it do, so node B runs the tiny model
  // from its own config.
  serving_fixture() {
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    node::node_config c = testkit::tiny_model_node_config(dir / "b", node::test::served_profile);
    auto n = host.start(c);
    if (!n) throw std::runtime_error(node::display_text(n.error()));
    running = std::move(*n);

    // One memory recorder is shared by the serving context and the accept loops.
    auto [recorder, log] = telemetry::new_memory_telemetry();
    // Read from the node's own data directory, so the QUIC listener speaks as node B, and b_peer
    // is the id each dial expects to meet.
    auto b_identity = node::load_or_create_identity(c.data_dir, *recorder);
    if (!b_identity) throw std::runtime_error("identity");
    b_peer = b_identity->peer_id();
    transport::libp2p_backend backend(b_identity->keys().seed());
    auto quic = transport::new_quic_transport(backend, ioc.get_executor());
    // Port 0 lets the system choose a free port; the real port is read back from local_endpoint()
    // once listening succeeds.
    if (!quic || !quic->listen(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
      throw std::runtime_error("listen");
    }
    address = "/ip4/127.0.0.1/udp/" + std::to_string(quic->local_endpoint()->port()) + "/quic-v1";
    auto [tx, rx] = transport::make_listener_queue(ioc.get_executor());
    // Accepted connections go into `tx`; the accept loops below read them from `rx`.
    listener = transport::spawn_listener_task(ioc.get_executor(), transport::listener_source(std::move(*quic)),
                                              std::move(tx));
    // The serving context holds the node's own executor, so served chats reach the same executor
    // that local() calls.
    node::serving_context ctx{node::test::served_profile,
                              std::make_shared<const node::node_identity>(*b_identity),
                              running->executor,
                              node::test::test_hub().verifying(),
                              node::admission_new(node::serving_session_limit, node::serving_per_peer_session_limit),
                              recorder,
                              node::test::test_now,
                              {}};
    auto queue = node::spawn_serving_accept_loops(ioc.get_executor(), std::move(rx),
                                                  std::make_shared<node::relay_slot>(), recorder);
    asio::co_spawn(ioc, node::serving_loop(std::move(queue), ctx, stop_serving.subscribe()),
                   [](std::exception_ptr) {});

    // The lease names A's peer id and installation id; its token rides as capability_token on
    // every request, including the local ones.
    auto lease = node::test::lease_for(a.peer_id());
    lease.installation_id = a.installation_id();
    token = node::test::token_of(lease);
  }

  // The serving loop stops first, then the listener, and the node last, after nothing can still
  // hand it work.
  ~serving_fixture() {
    stop_serving.send(true);
    listener->stop();
    host.stop(std::move(*running));
  }

  gateway::execution_request request() {
    gateway::execution_request r;
    r.request_id = "bench-" + std::to_string(++next_id);
    r.profile_id = node::test::served_profile;
    r.messages = {{"user", "Hello there"}};
    r.temperature = 0;
    r.max_tokens = tokens_per_run;
    r.deadline_ms = 120000;
    r.capability_token = token;
    r.stream = true;
    return r;
  }

  // The clock starts before execute(), so the time includes setting up the stream; if execute()
  // fails, the run comes back with zero tokens and the executor's error code.
  run_figures local() {
    return wait_for(ioc, [](std::shared_ptr<gateway::executor> ex,
                            gateway::execution_request r) -> asio::awaitable<run_figures> {
      const auto start = clock_type::now();
      auto stream = co_await ex->execute(std::move(r));
      if (!stream) co_return run_figures{0, 0, gateway::executor_error_code(stream.error())};
      co_return co_await drain(*stream, start);
    }(running->executor, request()));
  }

  // A fresh dial each time: the peer figure includes the QUIC handshake.
  run_figures peer() {
    auto dial = node::remote_dial_new(address, b_peer, a);
    return wait_for(ioc, [](std::shared_ptr<node::remote_dial> d,
                            gateway::execution_request r) -> asio::awaitable<run_figures> {
      const auto start = clock_type::now();
      auto stream = co_await node::remote_dial_task(std::move(r), d);
      // A failed dial yields zero tokens and the error's text, which the benchmark reports when it
      // skips.
      if (!stream) co_return run_figures{0, 0, gateway::display_text(stream.error().error)};
      co_return co_await drain(*stream, start);
    }(dial, request()));
  }
};

// Built on first use and shared by every run of the benchmark.
serving_fixture& fixture() {
  static serving_fixture f;
  return f;
}

// Local always runs before peer within an iteration. Any failure skips the benchmark and returns
// before the counters are set.
void BM_PeerServedVersusLocalChat(benchmark::State& state) {
  auto& f = fixture();
  double local_seconds = 0, peer_seconds = 0;
  std::uint64_t local_tokens = 0, peer_tokens = 0;
  for (auto _ : state) {
    auto l = f.local();
    auto p = f.peer();
    if (!l.failure.empty() || !p.failure.empty()) {
      state.SkipWithError((l.failure + " / " + p.failure).c_str());
      return;
    }
    local_seconds += l.seconds;
    local_tokens += l.tokens;
    peer_seconds += p.seconds;
    peer_tokens += p.tokens;
  }
  // Each rate is total tokens over total seconds. For example, 960 tokens over 4 s gives 240/s
  // locally; 960 over 5 s on the peer gives 192/s, so peer_over_local is 0.8.
  const double local_tps = local_seconds > 0 ? static_cast<double>(local_tokens) / local_seconds : 0;
  const double peer_tps = peer_seconds > 0 ? static_cast<double>(peer_tokens) / peer_seconds : 0;
  state.counters["local_tokens_per_s"] = local_tps;
  state.counters["peer_tokens_per_s"] = peer_tps;
  state.counters["peer_over_local"] = local_tps > 0 ? peer_tps / local_tps : 0;
}
// Without manual time, each iteration's time is the wall time of both chats together.
BENCHMARK(BM_PeerServedVersusLocalChat)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
