// Proves the engine road end to end: the built llama-server loads the
// generated tiny model on 127.0.0.1, answers /health, tokenizes, completes,
// and refuses a request without its API key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/temp_dir.hpp"

#include <fstream>
#include <sstream>

namespace cvn::testkit {
namespace {

using json = nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EngineSmoke, ServesTheTinyModel) {
  ASSERT_TRUE(std::filesystem::exists(engine_server_path())) << engine_server_path();
  ASSERT_TRUE(std::filesystem::exists(tiny_model_path())) << tiny_model_path();

  temp_dir dir;
  const std::uint16_t port = free_tcp_port();
  const std::string key = "smoke-test-key";
  child_process server(engine_server_path(),
                       {"--host", "127.0.0.1", "--port", std::to_string(port), "-m",
                        tiny_model_path().string(), "-c", "512", "--no-webui", "--api-key", key,
                        "-t", std::to_string(tiny_model_threads)},
                       dir / "server.log");
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};

  bool ready = wait_until(
      [&] {
        if (!server.running()) return true;
        try {
          return http_request(port, "GET", "/health", {}, {}, std::chrono::seconds(2)).status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250));
  ASSERT_TRUE(ready && server.running()) << read_file(dir / "server.log");

  // Requests without the key are refused.
  auto unauth = http_request(port, "POST", "/tokenize", R"({"content":"hi"})",
                             {{"Content-Type", "application/json"}});
  EXPECT_EQ(unauth.status, 401);

  auto tok = http_request(port, "POST", "/tokenize", R"({"content":"Hello, world"})", auth);
  ASSERT_EQ(tok.status, 200) << tok.body;
  auto tokens = json::parse(tok.body).at("tokens");
  ASSERT_TRUE(tokens.is_array());
  EXPECT_GE(tokens.size(), 2u);

  auto detok = http_request(port, "POST", "/detokenize", json{{"tokens", tokens}}.dump(), auth);
  ASSERT_EQ(detok.status, 200) << detok.body;
  EXPECT_NE(json::parse(detok.body).at("content").get<std::string>().find("Hello, world"),
            std::string::npos);

  json req = {{"prompt", "Once upon a time"}, {"max_tokens", 8}, {"temperature", 0}};
  auto first = http_request(port, "POST", "/v1/completions", req.dump(), auth);
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = json::parse(first.body);
  EXPECT_EQ(body.at("usage").at("completion_tokens").get<int>(), 8);
  const auto text = body.at("choices").at(0).at("text").get<std::string>();

  // Greedy decoding of the tiny model is stable from one call to the next.
  auto second = http_request(port, "POST", "/v1/completions", req.dump(), auth);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(json::parse(second.body).at("choices").at(0).at("text").get<std::string>(), text);

  auto status = server.stop();
  ASSERT_TRUE(status.has_value());
}

}  // namespace
}  // namespace cvn::testkit
