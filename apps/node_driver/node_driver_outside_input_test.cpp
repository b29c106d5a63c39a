// Outside input that must not get through, tried through the commands the
// page sends to a real node process: hub and release addresses in clear text
// to another machine, the program's environment reaching the engine, secrets
// reaching the event log, and a cloud key file left unsealed.

#include <fstream>
#include <sstream>

#include "cvn/desktop/core/cloud_key_protection.hpp"
#include "node_driver_fixture.hpp"

namespace cvn::testkit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace driver_test;

constexpr const char* plain_http_text = "tracker URL must use https (plain http only on this machine)";

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether any regular file under `dir` holds `needle`.
bool some_file_holds(const std::filesystem::path& dir, const std::string& needle) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && file_text(e.path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

json model_request_payload() {
  return {{"hf_repo", "example/tiny"},        {"hf_revision", std::string(40, 'a')},
          {"artifact_path", "tiny.gguf"},     {"artifact_sha256", std::string(64, 'b')},
          {"artifact_bytes", 1024},           {"quant_method", "Q4_K_M"},
          {"quant_bits", 4},                  {"display_name", "Tiny"}};
}

TEST(NodeDriverOutsideInput, EachAttackClassIsRefused) {
  hub_rig hub;
  node_harness h(driver_program, hub.endpoint());
  // A variable of the program's environment that the engine must not see.
  node_options options;
  options.env = {{"CVN_PARENT_PROBE", "parent-only"}};
  auto* n = &h.start_node("n", options);
  const std::filesystem::path data_dir = n->data_dir();
  h.stop_node("n");

  // What an older version left: a plain key file, and a hub address in
  // clear text to another machine.
  const std::string start_key = "q7Zt9pLmW2xVk3Rb";
  {
    std::ofstream(data_dir / "cloud_key.json") << R"({"provider":"openrouter","api_key":")" << start_key << R"("})";
    std::ofstream(data_dir / "config.json") << R"({"tracker":"http://hub.invalid"})";
  }
  n = &h.start_node("n", options);

  // Sealed key: the first read (the start) sealed the file; the key is
  // still the node's.
  EXPECT_TRUE(desktop::is_protected(file_text(data_dir / "cloud_key.json")));
  EXPECT_FALSE(some_file_holds(n->home(), start_key)) << "the key is still in the clear somewhere";
  EXPECT_EQ(status(*n)["cloud"].value("provider", ""), "openrouter");

  // Plain http: the saved address is refused by every command that would
  // send to it, with the same text; set_tracker refuses such an address.
  struct refusal_case {
    const char* name;
    std::string cmd;
    json args;
  };
  const std::vector<refusal_case> refusals = {
      {"census_to_saved_address", "census", json::object()},
      {"model_request_to_saved_address", "request_model", {{"payload", model_request_payload()}}},
      {"set_tracker_plain_name", "set_tracker", {{"url", "http://hub.example/"}}},
      {"set_tracker_private_address", "set_tracker", {{"url", " http://10.0.0.1:8080"}}},
      {"set_tracker_localhost_name", "set_tracker", {{"url", "http://localhost:9"}}},
      {"set_tracker_loopback_as_user", "set_tracker", {{"url", "http://127.0.0.1@hub.example"}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = n->call(c.cmd, c.args);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error(), plain_http_text);
  }
  const auto census_errors = n->log_events("census.error");
  ASSERT_EQ(census_errors.size(), 1u);
  EXPECT_EQ(census_errors[0].value("error", ""), plain_http_text);
  EXPECT_EQ(census_errors[0].value("tracker", ""), "http://hub.invalid");

  // Redaction: a password in the hub address and the staged key in a free
  // text field (here the address's path) are masked in the log; the host
  // stays. Port 9 of this machine answers nothing, so the census fails and
  // says so with the address.
  const std::string staged_key = "Zr8Kp2Qw7Yt4Lm9N";
  ASSERT_TRUE(n->call("set_cloud_key", {{"provider", "deepseek"}, {"key", " " + staged_key + " "}}));
  for (const std::string& key : {start_key, staged_key}) {
    SCOPED_TRACE(key);
    const std::string url = "http://alice:hunter2pass@127.0.0.1:9/" + key;
    ASSERT_TRUE(n->call("set_tracker", {{"url", url}}));
    EXPECT_FALSE(n->call("census"));
  }
  const auto logged = n->log_events("census.error");
  ASSERT_EQ(logged.size(), 3u);
  for (std::size_t i = 1; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].value("tracker", ""), "http://[REDACTED:USERINFO]@127.0.0.1:9/[REDACTED:SECRET]");
  }
  const std::string log_text = file_text(data_dir / "logs" / "node.jsonl");
  for (const std::string& secret : {std::string("hunter2pass"), start_key, staged_key}) {
    EXPECT_EQ(log_text.find(secret), std::string::npos) << secret << " reached the log";
  }

  // Environment: the engine gets what it needs and none of the program's
  // own variables.
  ASSERT_TRUE(n->call("set_tracker", {{"url", hub.endpoint().url}}));
  const json on = host(*n);
  ASSERT_EQ(on.value("hosting", false), true) << on.dump();
  const auto engines = child_pids_named(n->pid(), "llama-server");
  ASSERT_EQ(engines.size(), 1u);
  std::map<std::string, std::string> engine_env;
  std::istringstream environ_text(file_text("/proc/" + std::to_string(engines[0]) + "/environ"));
  for (std::string entry; std::getline(environ_text, entry, '\0');) {
    const auto eq = entry.find('=');
    engine_env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  EXPECT_EQ(engine_env["HOME"], n->home().string());
  EXPECT_FALSE(engine_env["LLAMA_API_KEY"].empty());
  for (const char* name : {"CVN_PARENT_PROBE", "CVN_HUB_URL", "CVN_HUB_KEY_HEX", "CVN_DNS"}) {
    EXPECT_FALSE(engine_env.contains(name)) << name << " reached the engine";
  }
  EXPECT_TRUE(n->call("set_hosting", {{"on", false}}));
}

}  // namespace
}  // namespace cvn::testkit
