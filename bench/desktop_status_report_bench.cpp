// The status report with hosting on, as the page polls it every 2 s: the
// command copies each part under that part's lock and holds the hosting
// part's lock across the enrollment read, the span another command may wait
// behind; the file reads hold no lock. The state holds a hosting record with
// an enrollment status and advertised addresses, the hub's relay and
// standing cells, a protected cloud_key.json, relay.addr and both engine
// folders.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cvn/desktop/core/cloud_key.hpp"
#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/status/status_report.hpp"
#include "cvn/telemetry/event_sink.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace {

using namespace cvn;
using namespace cvn::desktop;
namespace fs = std::filesystem;

struct hosting_on {
  testkit::temp_dir dir;
  desktop_runtime runtime{2};
  status_environment env;
  std::shared_ptr<desktop_state> state;
  broadcast_sender<std::optional<std::string>> hub_relay{std::optional<std::string>("/ip4/127.0.0.2/udp/4002/quic-v1")};
  broadcast_sender<std::optional<tracker_api::standing>> standing{tracker_api::standing{"A", 41.5, 1234.25, 0}};

  hosting_on() {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    fs::create_directories(dir / "app" / "engine");
    fs::create_directories(dir / "app" / "engine-vulkan");
    (void)replace_file_whole(dir / "app" / "engine" / "llama-server", "x");
    (void)replace_file_whole(dir / "app" / "engine-vulkan" / "llama-server", "x");
    (void)replace_file_whole(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
    (void)replace_file_whole(data / "relay.addr", "# the relay this node reserves through\n/ip4/127.0.0.3/udp/4003/quic-v1\n");
    env = {{dir / "app", dir / "app"}, "0.2.42", key_protection{dir / "config" / "secret", {dir / "machine-id"}}};
    (void)set_cloud_key(data, "deepseek", "sk-0123456789abcdef0123456789abcdef", env.protection);

    auto record = std::make_shared<hosting_record>();
    record->node.installation_id = std::string(64, 'a');
    record->node.gateway_addr = {asio::ip::make_address("127.0.0.1"), 11435};
    record->node.engine = node::engine_summary{.port = 38001, .version = "b1", .build_hash = "h", .backend = "cpu"};
    record->enrollment = std::make_shared<enrollment_cell>();
    record->enrollment->status.phase = "enrolled";
    record->listen_addrs->send({"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWSelf",
                               "/ip4/127.0.0.2/udp/4002/quic-v1/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWSelf"});

    desktop_inner inner;
    inner.data_dir = data;
    inner.tracker = "https://hub.example";
    inner.profile_id = "cvn1:" + std::string(64, 'b');
    inner.privacy_accepted = true;
    inner.hosting = record;
    inner.listener_addr = "/ip4/127.0.0.1/udp/4001/quic-v1";
    inner.hub_relay_addr = hub_relay.subscribe();
    inner.standing = standing.subscribe();
    inner.family_cohort = 3;
    inner.chat_history.assign(21, chat_turn{"user", "hello"});
    inner.assistant_gap = "not_hosting";
    state = std::make_shared<desktop_state>(std::move(inner), telemetry::new_memory_telemetry().first);
  }
};

// The command as the dispatcher runs it: each part's lock in turn, the
// hosting part's and the enrollment status's locks, the file reads on the
// blocking pool, the answer.
void BM_StatusCommandHostingOn(benchmark::State& st) {
  hosting_on h;
  const command_context ctx{h.state, nullptr, &h.runtime.blocking()};
  for (auto _ : st) {
    auto got = testkit::wait_for(h.runtime.io(), get_status_command(ctx, h.env), std::chrono::seconds(30));
    if (!got || (*got)["cloud"].is_null()) st.SkipWithError("the report is incomplete");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_StatusCommandHostingOn)->Unit(benchmark::kMicrosecond);

// The report alone, on the calling thread, every part's lock already held.
void BM_StatusReportBuild(benchmark::State& st) {
  hosting_on h;
  auto locked = h.state->try_lock();
  const std::optional<enrollment_status> enrollment = (*locked)->hosting->enrollment->status;
  for (auto _ : st) {
    auto report = status_report(**locked, h.env, enrollment);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StatusReportBuild)->Unit(benchmark::kMicrosecond);

}  // namespace
