// The gateway as the stock OpenAI client of npm sees it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cvn/gateway/gateway_server.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_executor.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::gateway {
namespace {

namespace fs = std::filesystem;

// Runs the npm OpenAI client as a node child process against a live gateway_server and checks the
// JSON summary it prints. The server listens on loopback on a port the system picks, and a
// separate thread runs its io_context. The executor replays three scripted attempts. The
// expectations pair the first attempt with a plain completion, the second with a stream, and the
// third, which ends in an error, with a stream the client reports as interrupted.
TEST(OpenAiClient, ListsChatsAndStreamsThroughTheGateway) {
  const fs::path modules = CVN_OPENAI_NODE_MODULES;
  ASSERT_TRUE(fs::exists(modules / "openai")) << modules << " is missing: run scripts/setup.sh";

  auto exec = std::make_shared<scripted_executor>(std::vector<attempt>{
      {{}, {events::accepted{}, events::text_delta{"Hel", 0}, events::text_delta{"lo", 1}, events::usage{5, 2, 0, 0},
            events::done{finish_reason::length}}},
      {{}, {events::text_delta{"caf\xC3\xA9 ", 0}, events::text_delta{"\xE4\xB8\xAD\xE6\x96\x87", 1},
            events::done{finish_reason::stop}}},
      {{}, {events::text_delta{"a", 0}, events::error{"engine_transport", false, std::nullopt}}},
  });
  asio::io_context ioc;
  // Keeps ioc.run from returning while no work is queued, so the io thread stays up until the
  // guard is reset at shutdown.
  auto work = asio::make_work_guard(ioc);
  const std::string model = "cvn1:" + std::string(64, 'a');
  auto server = gateway_server::bind(ioc, {asio::ip::make_address("127.0.0.1"), 0},
                                     {exec, std::make_shared<fixed_model_list>(std::vector<served_model>{{model, 2048}})});
  ASSERT_TRUE(server);
  (*server)->start();
  std::thread io([&] { ioc.run(); });

  testkit::temp_dir dir;
  fs::copy_file(CVN_OPENAI_CLIENT_SCRIPT, dir / "client.mjs");
  // Node looks for the script's openai import in the node_modules directory beside the script,
  // which is this link.
  fs::create_directory_symlink(modules, dir / "node_modules");
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->local_endpoint().port()) + "/v1";
  {
    testkit::child_process node(CVN_NODE_PROGRAM, {(dir / "client.mjs").string(), base, model}, dir / "log");
    EXPECT_TRUE(testkit::wait_until([&] { return !node.running(); }, std::chrono::seconds(60)));
  }
  (*server)->stop();
  work.reset();
  ioc.stop();
  io.join();

  std::ifstream in(dir / "log");
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  all.seekg(0);
  // The script's one JSON line is the last line of its output.
  std::string last;
  for (std::string line; std::getline(all, line);)
    if (!line.empty()) last = line;
  // Parsing does not throw. A last line that is not JSON gives a discarded value, and the next
  // assertion reports it together with the whole log.
  auto seen = nlohmann::json::parse(last, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << log;
  EXPECT_EQ(seen["models"], nlohmann::json::array({model})) << log;
  EXPECT_EQ(seen["plain"], "Hello");
  EXPECT_EQ(seen["plain_finish"], "length");
  EXPECT_EQ(seen["plain_usage"]["prompt_tokens"], 5);
  EXPECT_EQ(seen["stream"], "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(seen["stream_finish"], "stop");
  ASSERT_TRUE(seen["stream_error"].is_string()) << log;
  EXPECT_NE(seen["stream_error"].get<std::string>().find("interrupted"), std::string::npos) << log;
}

}  // namespace
}  // namespace cvn::gateway
