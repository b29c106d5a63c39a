// The status report while hosting runs a real node: the engine server on the
// tiny model, its gateway on loopback, and the cells the membership loop and
// the relay reservation keep.

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/status/status_report.hpp"
#include "cvn/runtime/engine_jobs.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::command_fixture;

asio::awaitable<bool> shut_down(node::node n) {
  co_await node::node_shutdown(std::move(n));
  co_return true;
}

TEST(StatusReportEngine, GoldenWithHostingOn) {
  ::unsetenv("CVN_LLAMACPP_URL");
  ::unsetenv("CVN_LLAMACPP_TOKEN");
  command_fixture f([](desktop_inner& in) {
    in.privacy_accepted = true;
    in.profile_id = "tiny-profile";
    in.family_cohort = 3;
    in.assistant = test::opaque_handle<assistant_backing>();
    in.updater = {.phase = update_phase::check_failed, .reason = "error sending request"};
  });
  // The program's folder holds the CPU engine (as a link to this build's).
  status_environment env{{std::nullopt, f.dir / "app"}, "0.2.42", std::nullopt};
  fs::create_directories(f.dir / "app" / "engine");
  fs::create_symlink(testkit::engine_server_path(), f.dir / "app" / "engine" / "llama-server");

  runtime::engine_job_registry jobs;
  auto record = std::make_shared<hosting_record>();
  node::node_config config;
  config.data_dir = f.dir.path();
  config.profile_id = "tiny-profile";
  config.engine_binary = testkit::engine_server_path();
  config.engine_model = testkit::tiny_model_path();
  runtime::engine_start_options options;
  options.jobs = &jobs;
  // start_node gets the record's stop subscription, so record->stop.send(true) later reaches the
  // node; the jobs registry in options lets the end of the test wait until no engine process
  // remains.
  auto started = f.run(node::start_node(config, record->stop.subscribe(),
                                        node::node_services{f.runtime.io(), f.runtime.blocking(), options}));
  ASSERT_TRUE(started) << display_text(started.error());
  // The golden needs engine_backend "cpu" and the engine's port, so the node must have started its
  // engine.
  ASSERT_TRUE(started->engine);
  record->node = std::move(*started);
  record->enrollment = std::make_shared<enrollment_cell>();
  // Five positional fields; the golden shows phase "enrolled" with empty error, expires_at,
  // user_code and verify_url.
  record->enrollment->status = {"enrolled", "", "", "", ""};
  const std::string self = "12D3KooWSelf";
  // Of the two addresses, the golden's relay_circuit_addr is the second, the one through
  // p2p-circuit; listener_addr comes from the state's own field instead.
  record->listen_addrs->send({"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + self,
                             "/ip4/127.0.0.2/udp/4002/quic-v1/p2p/12D3KooWRelay/p2p-circuit/p2p/" + self});
  // No relay.addr file is written, so relay_config takes this cell's address with source
  // "tracker".
  broadcast_sender<std::optional<std::string>> hub_relay(std::optional<std::string>("/ip4/127.0.0.2/udp/4002/quic-v1"));
  broadcast_sender<std::optional<tracker_api::standing>> standing(tracker_api::standing{"A", 41.5, 1234.25, 0});
  {
    // The scope ends before the report runs, because the report takes this same state lock.
    auto in = f.lock();
    in->hosting = record;
    in->listener_addr = "/ip4/127.0.0.1/udp/4001/quic-v1";
    in->hub_relay_addr = hub_relay.subscribe();
    in->standing = standing.subscribe();
  }

  auto got = f.run(get_status_command(f.ctx(), env));
  ASSERT_TRUE(got) << got.error();
  const std::string dir = f.dir.path().string();
  const auto& n = record->node;
  // Members appear in sorted key order, matching the compact form it is compared against; the data
  // folder, engine port, gateway port and installation id are spliced in from the running node.
  const std::string want =
      R"({"artifact":null,)"
      R"("assistant":{"acknowledged":false,"enabled":true,"gap":"none","hosted":true,"identity":")" +
      std::string(assistant_identity_notice) + R"("},)"
      R"("chat_turns":0,"cloud":null,"content_carriage_allowed":true,"data_dir":")" + dir + R"(",)"
      R"("engine_available":true,"engine_path":")" + dir + R"(/app/engine/llama-server",)"
      R"("execution_preset":"fast",)"
      R"("execution_preset_disclosure":"One host answers; every same-model peer checks it. The everyday speed path.",)"
      R"("family":null,"family_verified_chat":{"cohort":3,"disclosure":")" + family_verification_disclosure(3) +
      R"(","elected":true},)"
      R"("gpu_engine_available":false,"license_accepted":true,)"
      R"("node":{"engine_backend":"cpu","engine_port":)" + std::to_string(n.engine->port) + R"(,"engine_stopped":null,)"
      R"("enrollment":{"error":"","expires_at":"","phase":"enrolled","user_code":"","verify_url":""},)"
      R"("gateway_addr":"127.0.0.1:)" + std::to_string(n.gateway_addr.port()) + R"(","hosting":true,)"
      R"("installation_id":")" + n.installation_id + R"(","listener_addr":"/ip4/127.0.0.1/udp/4001/quic-v1",)"
      R"("relay_circuit_addr":"/ip4/127.0.0.2/udp/4002/quic-v1/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWSelf",)"
      R"("relay_config":{"addr":"/ip4/127.0.0.2/udp/4002/quic-v1","source":"tracker"},"running":true,)"
      R"("standing":{"grade":"A","served_tok_per_sec":41.5,"served_tokens_decayed":1234.25,"strikes":0}},)"
      R"("pairing_allowed":true,"profile_id":"tiny-profile","tracker":"https://hub.example",)"
      "\"updater\":{\"line\":\"update check failed \u2014 error sending request\",\"phase\":\"check_failed\","
      R"("progress":null,"reason":"error sending request","version":null},)"
      R"("version":"0.2.42"})";
  EXPECT_EQ(compact_json(*got), want);

  // Hosting stops as set_hosting does it: the record and the cells go.
  {
    auto in = f.lock();
    in->hosting.reset();
    in->listener_addr.reset();
    in->hub_relay_addr.reset();
    in->standing.reset();
    in->assistant.reset();
    in->assistant_gap = "not_hosting";
  }
  // The cells are cleared first, then stop is signalled and the node shut down; the wait gives the
  // engine process up to 30 seconds to leave the job registry before the second report.
  record->stop.send(true);
  f.run(shut_down(std::move(record->node)));
  ASSERT_TRUE(testkit::wait_until([&] { return jobs.list_job_process_ids().empty(); }, std::chrono::seconds(30)));
  // With the record gone, every node member must be null and hosting and running false, and the
  // assistant shows the gap copied from the state with hosted false, since its handle was reset.
  auto after = f.run(get_status_command(f.ctx(), env));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["node"],
            json::parse(R"({"engine_backend":null,"engine_port":null,"engine_stopped":null,"enrollment":null,)"
                        R"("gateway_addr":null,)"
                        R"("hosting":false,"installation_id":null,"listener_addr":null,"relay_circuit_addr":null,)"
                        R"("relay_config":null,"running":false,"standing":null})"));
  EXPECT_EQ((*after)["assistant"]["gap"], "not_hosting");
  EXPECT_EQ((*after)["assistant"]["hosted"], false);
}

}  // namespace
}  // namespace cvn::desktop
