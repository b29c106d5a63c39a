/*
 * Tests starting a node through the fake harness: a start with only a data directory, starts
 * refused for conflicting settings, a start that fails on a gateway port already in use, and the
 * propose helper against a scripted runtime. Each start test checks either the running node or the
 * error. It then reads back the ordered telemetry event names written under the data directory,
 * which show how far startup got before it stopped. A node that did start is handed to the
 * harness's stop, and its port must then no longer listen.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "cvn/node/node.hpp"
#include "cvn/node/node_identity.hpp"
#include "cvn/telemetry/redactor.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "scripted_runtime.hpp"

namespace cvn::node {
namespace {

using fakes::listening_here;
using fakes::node_harness;

// Rebuilds the installation id apart from the node. It reads the seed bytes the node stored under
// identity_seed_file, derives the key pair from them and asks node_identity for the id. A short
// file fails the gcount check.
std::string installation_id_in(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / identity_seed_file, std::ios::binary);
  identity::ed25519_seed seed{};
  // Reads the raw seed bytes straight into the array. The stream is opened in binary mode, so no
  // byte is translated on the way in.
  in.read(reinterpret_cast<char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(seed.size()));
  return node_identity(identity::key_pair::from_seed(seed)).installation_id();
}

TEST(NodeStart, RunsWithoutAnEngineAndStops) {
  testkit::temp_dir dir;
  node_harness h;
  node_config config;
  // The test creates neither level of this path, so a successful start shows the node makes the
  // missing directories itself.
  config.data_dir = dir / "data" / "nested";
  auto started = h.start(config);
  ASSERT_TRUE(started) << display_text(started.error());
  // The port actually bound is read back from the node and must not be zero.
  const auto port = started->gateway_addr.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(started->gateway_addr.address().to_string(), "127.0.0.1");
  // The installation is named by the id of the key whose seed it stored.
  EXPECT_EQ(started->installation_id, installation_id_in(config.data_dir));
  // With neither engine_binary nor engine_model set, no runtime and no engine are made.
  EXPECT_FALSE(started->runtime);
  EXPECT_FALSE(started->engine);

  // The data directory starts empty, so the key is created rather than loaded. The runtime is
  // reported unavailable before node.started is logged.
  EXPECT_EQ(node_harness::event_names(config.data_dir),
            (std::vector<std::string>{"store.opened", "identity.created", "identity.ready", "runtime.unavailable",
                                      "node.started"}));
  const auto ready = node_harness::event(config.data_dir, "identity.ready");
  // The id appears in the log only in the form redact_text makes of it.
  EXPECT_EQ(ready["installation_id"], telemetry::redact_text(started->installation_id));
  EXPECT_EQ(ready["key"], "ed25519");
  EXPECT_EQ(node_harness::event(config.data_dir, "runtime.unavailable")["reason"],
            "no llama.cpp sidecar configured; gateway will answer no_peer until one is");
  const auto line = node_harness::event(config.data_dir, "node.started");
  EXPECT_EQ(line["installation_id"], ready["installation_id"]);
  EXPECT_EQ(line["gateway_addr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(line["profile_id"], "(none)");
  EXPECT_EQ(line["mock"], "false");
  EXPECT_EQ(line["tracker"], "false");

  // The gateway answers without an engine: the model list is an empty array.
  const auto models = testkit::http_request(port, "GET", "/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(nlohmann::json::parse(models.body)["data"], nlohmann::json::array());
  // Tokenize and detokenize on the null runtime fail with the same text.
  EXPECT_EQ(h.run(node_tokenize(started->runtime, "hi")).error(), "no supervised engine");
  EXPECT_EQ(h.run(node_detokenize(started->runtime, {1})).error(), "no supervised engine");

  // Stop takes the node by value, and afterwards nothing listens on its port.
  h.stop(std::move(*started));
  EXPECT_FALSE(listening_here(port));
}

// Table of refusals. Each case edits a fresh config and expects the start to fail with its code,
// its detail text when one is given, and the events logged so far. Every case stops right after
// identity.ready, so these checks run after the identity is made and before any runtime event.
TEST(NodeStart, RefusesBadConfigurations) {
  struct refusal {
    const char* name;
    std::function<void(node_config&, const testkit::temp_dir&)> set;
    errc code;
    std::string text;
    std::vector<std::string> events;
  };
  const std::vector<refusal> cases{
      {"binary_without_model", [](node_config& c, const auto& d) { c.engine_binary = d / "llama-server"; },
       errc::sidecar_misconfigured, "engine_binary and engine_model must be set together",
       {"store.opened", "identity.created", "identity.ready"}},
      {"model_without_binary", [](node_config& c, const auto& d) { c.engine_model = d / "m.gguf"; },
       errc::sidecar_misconfigured, "engine_binary and engine_model must be set together",
       {"store.opened", "identity.created", "identity.ready"}},
      // Refused before the engine start, which would otherwise fail first.
      {"cloud_and_engine",
       [](node_config& c, const auto& d) {
         c.engine_binary = d / "llama-server";
         c.engine_model = d / "m.gguf";
         // Cloud settings filled in alongside both engine paths. The start refuses this with
         // errc::cloud_executor.
         c.cloud = cloud_settings{cloud_provider::deepseek, "chat", "sk-x", std::nullopt, std::chrono::seconds(120)};
       },
       errc::cloud_executor, "cloud and engine_binary are mutually exclusive",
       {"store.opened", "identity.created", "identity.ready"}},
      {"mock", [](node_config& c, const auto&) { c.mock = true; }, errc::mock_runtime_unavailable, "",
       {"store.opened", "identity.created", "identity.ready"}},
  };
  // Each case gets its own temp dir and harness, so no event from one case reaches the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::temp_dir dir;
    node_harness h;
    node_config config;
    config.data_dir = dir / "data";
    // The engine paths point into the temp dir, but no files are made there, so only the config
    // checks decide the outcome.
    c.set(config, dir);
    auto got = h.start(config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    // An empty text, as in the mock case, means the detail is not compared.
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().detail, c.text);
    }
    EXPECT_EQ(node_harness::event_names(config.data_dir), c.events);
  }
}

// A second node asks for the port the first one holds. The start fails with errc::io before a
// single event is logged, which shows the port is bound before the store opens.
TEST(NodeStart, BusyGatewayPortFailsBeforeTheStore) {
  testkit::temp_dir dir;
  node_harness h;
  node_config first;
  first.data_dir = dir / "a";
  auto running = h.start(first);
  ASSERT_TRUE(running);
  node_config second;
  second.data_dir = dir / "b";
  second.gateway_port = running->gateway_addr.port();
  auto got = h.start(second);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, errc::io);
  EXPECT_TRUE(node_harness::event_names(second.data_dir).empty());
  h.stop(std::move(*running));
}

// Drives node_propose_tokens against a scripted runtime to check where it stops and which text
// prefix names the failing step.
TEST(NodeAccessors, ProposeStopsAtAFailedLoad) {
  node_harness h;
  auto rt = std::make_shared<fakes::scripted_runtime>();
  // A load error is reported under the "engine load: " prefix, and decoding never starts.
  rt->load_error = runtime::runtime_error::invalid_profile("p");
  auto got = h.run(node_propose_tokens(rt, "p", {1, 2}, 4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "engine load: invalid profile id: p");
  EXPECT_EQ(rt->decode_steps_calls, 0u);

  // With the load error cleared, loading passes and the failure comes from decoding. rfind with
  // start 0 tests that the text begins with "engine propose: ", after exactly one decode_steps
  // call.
  rt->load_error.reset();
  got = h.run(node_propose_tokens(rt, "p", {1, 2}, 4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("engine propose: ", 0), 0u);
  EXPECT_EQ(rt->decode_steps_calls, 1u);
  // A null runtime fails before any step, with the same text the tokenize helpers give.
  EXPECT_EQ(h.run(node_propose_tokens(nullptr, "p", {}, 1)).error(), "no supervised engine");
}

}  // namespace
}  // namespace cvn::node
