// A node with the real engine on the tiny model, driven through its gateway
// by malformed, hostile, idle and slow clients.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "cvn/node/node.hpp"
#include "cvn/testkit/child_process.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/tiny_model_node.hpp"

namespace cvn::node {
namespace {

using namespace std::string_literals;  // keeps embedded NULs
using fakes::node_harness;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view profile = "tiny-profile";

std::string chat_body(int max_tokens) {
  return nlohmann::json{{"model", profile},
                        {"messages", {{{"role", "user"}, {"content", "Hello there"}}}},
                        {"max_tokens", max_tokens},
                        {"temperature", 0}}
      .dump();
}

class NodeUnderClients : public ::testing::Test {
 protected:
  void start_node() {
    node_config c = testkit::tiny_model_node_config(dir_ / "data", std::string(profile));
    c.engine_vulkan_binary = dir_.path();  // a directory: no Vulkan attempt
    auto n = h_.start(c);
    ASSERT_TRUE(n) << display_text(n.error());
    node_ = std::move(*n);
    port_ = node_->gateway_addr.port();
  }
  void TearDown() override {
    clients_.reset();
    if (node_) h_.stop(std::move(*node_));
  }

  // Starts the process that holds connections to the gateway (`counts`: its
  // idle, slow-header and slow-body counts) and waits until each is open.
  // They stay open until the test ends.
  void hold_connections(const std::vector<std::string>& counts, const std::string& name) {
    auto file = name;
    std::replace(file.begin(), file.end(), ' ', '_');
    const auto log = dir_ / (file + ".log");
    std::ofstream(log).close();
    std::ifstream progress(log);
    std::vector<std::string> args{std::to_string(port_)};
    args.insert(args.end(), counts.begin(), counts.end());
    auto& clients = clients_.emplace(CVN_IDLE_CLIENTS_PROGRAM, args, log);
    auto ready = [&] {
      progress.clear();
      progress.seekg(0);
      const std::string text((std::istreambuf_iterator<char>(progress)), std::istreambuf_iterator<char>());
      return text.find("ready") != std::string::npos;
    };
    ASSERT_TRUE(testkit::wait_until([&] { return ready() || !clients.running(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(ready()) << "the " << name << " could not connect; see " << log;
  }

  // A short chat: 200 with an answer within `limit`, or a failure that says
  // what came.
  testing::AssertionResult chat_answered(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto body = chat_body(1);
    const auto got = testkit::http_exchange_raw(
        port_,
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body,
        false, limit);
    if (got.timed_out) return testing::AssertionFailure() << "no answer within " << limit.count() << " s";
    const auto replies = got.responses();
    if (replies.empty()) return testing::AssertionFailure() << "no answer: " << got.received.substr(0, 300);
    if (replies[0].status != 200) {
      return testing::AssertionFailure() << "status " << replies[0].status << ": " << replies[0].body;
    }
    return testing::AssertionSuccess();
  }

  testkit::temp_dir dir_;
  node_harness h_;
  std::optional<node> node_;
  std::uint16_t port_ = 0;
  std::optional<testkit::child_process> clients_;
};

// One hostile exchange: the bytes a client sends (with HOST standing for the
// gateway's own host and port; the client half-closes after them, so that
// a connection kept alive ends at once, unless the request runs a chat,
// whose client must stay to be answered) and what must come back: a status
// with the JSON error code, or 0 for a clean close without an answer.
struct hostile_case {
  const char* name;
  std::string bytes;
  int status;
  const char* code;
  bool half_close = true;
};

std::string chat_request(const std::string& body, const std::string& extra_headers = {}) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chat_with_messages(const std::string& messages_json) {
  return chat_request(R"({"model":"tiny-profile","messages":)" + messages_json + "}");
}

std::vector<hostile_case> hostile_cases() {
  const std::string hi = R"([{"role":"user","content":"hi"}])";
  const std::string ok_body = R"({"model":"tiny-profile","messages":)" + hi + "}";
  std::string empty_turns = "[";
  for (int i = 0; i < 60000; ++i) empty_turns += std::string(i ? "," : "") + R"({"role":"user","content":""})";
  empty_turns += "]";
  std::string over_context;  // about 2,400 tokens: over the model's context, under the byte limit
  for (int i = 0; i < 800; ++i) over_context += "Hello there ";
  const std::string chunked_head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_headers = "GET /v1/models HTTP/1.1\r\nHost: HOST\r\n";
  for (int i = 0; i < 1000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";

  return {
      // The body is not JSON, or not a chat request.
      {"empty_body", chat_request(""), 400, "invalid_body"},
      {"unfinished_object", chat_request("{"), 400, "invalid_body"},
      {"not_json", chat_request("hello"), 400, "invalid_body"},
      {"text_after_the_value", chat_request(ok_body + " x"), 400, "invalid_body"},
      {"short_positional_form", chat_request(R"(["tiny-profile",[]])"), 400, "invalid_body"},
      {"deep_nesting", chat_request(R"({"model":"m","messages":[],"x":)" + std::string(100000, '[') + "}"), 400,
       "invalid_body"},
      {"bad_escape", chat_request(R"({"model":"m\q","messages":[]})"), 400, "invalid_body"},
      {"model_twice", chat_request(R"({"model":"a","model":"b","messages":)" + hi + "}"), 400, "invalid_body"},
      // Wrong types.
      {"model_a_number", chat_request(R"({"model":7,"messages":)" + hi + "}"), 400, "invalid_body"},
      {"messages_an_object", chat_with_messages(R"({"role":"user"})"), 400, "invalid_body"},
      {"content_a_number", chat_with_messages(R"([{"role":"user","content":5}])"), 400, "invalid_body"},
      {"role_null", chat_with_messages(R"([{"role":null,"content":"hi"}])"), 400, "invalid_body"},
      {"stream_a_string", chat_request(R"({"model":"m","messages":)" + hi + R"(,"stream":"yes"})"), 400,
       "invalid_body"},
      {"max_tokens_a_string", chat_request(R"({"model":"m","messages":)" + hi + R"(,"max_tokens":"9"})"), 400,
       "invalid_body"},
      {"negative_seed", chat_request(R"({"model":"m","messages":)" + hi + R"(,"seed":-1})"), 400, "invalid_body"},
      // Huge numbers.
      {"max_tokens_beyond_u32", chat_request(R"({"model":"m","messages":)" + hi + R"(,"max_tokens":4294967296})"),
       400, "invalid_body"},
      {"max_tokens_beyond_doubles", chat_request(R"({"model":"m","messages":)" + hi + R"(,"max_tokens":1e400})"),
       400, "invalid_body"},
      {"temperature_beyond_doubles", chat_request(R"({"model":"m","messages":)" + hi + R"(,"temperature":1e999})"),
       400, "invalid_body"},
      {"seed_beyond_u64", chat_request(R"({"model":"m","messages":)" + hi + R"(,"seed":18446744073709551616})"),
       400, "invalid_body"},
      // Text that is not UTF-8, and NUL bytes.
      {"invalid_utf8", chat_with_messages("[{\"role\":\"user\",\"content\":\"\xFF\xFE\"}]"), 400, "invalid_body"},
      {"unpaired_surrogate", chat_with_messages(R"([{"role":"user","content":"\ud800"}])"), 400, "invalid_body"},
      {"raw_nul_in_a_string", chat_with_messages("[{\"role\":\"user\",\"content\":\"a\0b\"}]"s), 400,
       "invalid_body"},
      {"nul_in_a_header", "GET /v1/models HTTP/1.1\r\nHost: HOST\r\nX-A: a\0b\r\n\r\n"s, 400, "bad_request"},
      {"nul_in_the_target", "GET /v1/mo\0dels HTTP/1.1\r\nHost: HOST\r\n\r\n"s, 400, "bad_request"},
      // Prompts the engine cannot take.
      {"no_messages", chat_with_messages("[]"), 400, "invalid_body"},
      {"sixty_thousand_empty_turns", chat_with_messages(empty_turns), 400, "payload_too_large"},
      {"prompt_over_the_byte_limit",
       chat_with_messages(R"([{"role":"user","content":")" + std::string(40000, 'a') + R"("}])"), 400,
       "payload_too_large"},
      {"prompt_over_the_context", chat_with_messages(R"([{"role":"user","content":")" + over_context + R"("}])"), 400,
       "payload_too_large", false},
      // Headers too large.
      {"huge_header", "GET /v1/models HTTP/1.1\r\nHost: HOST\r\nX-Pad: " + std::string(100000, 'a') + "\r\n\r\n",
       431, "bad_request"},
      {"many_headers", many_headers, 431, "bad_request"},
      // Bodies framed wrongly.
      {"chunk_size_not_hex", chunked_head + "zz\r\n{}\r\n0\r\n\r\n", 400, "bad_request"},
      {"chunk_size_overflows", chunked_head + "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n", 400, "bad_request"},
      {"chunk_size_negative", chunked_head + "-2\r\n{}\r\n0\r\n\r\n", 400, "bad_request"},
      {"conflicting_lengths", chat_request(ok_body, "Content-Length: 3\r\n"), 400, "bad_request"},
      {"chunked_and_length", chat_request(ok_body, "Transfer-Encoding: chunked\r\n"), 400, "bad_request"},
      {"header_cut_short", "POST /v1/chat/completions HTTP/1.1\r\nHost: HO", 0, nullptr},
      // Malformed request lines and headers.
      {"header_without_colon", "GET /v1/models HTTP/1.1\r\nHost: HOST\r\nBad Header\r\n\r\n", 400, "bad_request"},
      {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "bad_request"},
      {"unknown_version", "GET /v1/models HTTP/3.0\r\nHost: HOST\r\n\r\n", 400, "bad_request"},
      {"bad_method_token", "G@T /v1/models HTTP/1.1\r\nHost: HOST\r\n\r\n", 400, "bad_request"},
      {"bare_newlines", "GET /v1/models HTTP/1.1\nHost: HOST\n\n", 400, "bad_request"},
      // Headers given twice, foreign hosts and origins.
      {"second_host_foreign", chat_request(ok_body, "Host: evil.example\r\n"), 400, "bad_request"},
      {"first_host_foreign",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: evil.example\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 400,
       "bad_request"},
      {"two_origins", chat_request(ok_body, "Origin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n"), 400,
       "bad_request"},
      {"foreign_host", "GET /v1/models HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "forbidden_host"},
      {"other_port", "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, "forbidden_host"},
      {"no_host", "GET /v1/models HTTP/1.1\r\n\r\n", 403, "forbidden_host"},
      {"foreign_origin", chat_request(ok_body, "Origin: https://evil.example\r\n"), 403, "forbidden_origin"},
      {"null_origin", chat_request(ok_body, "Origin: null\r\n"), 403, "forbidden_origin"},
      // HTTP/1.0.
      {"http10_without_host", "POST /v1/chat/completions HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 403,
       "forbidden_host"},
      {"http10_bad_body", "POST /v1/chat/completions HTTP/1.0\r\nHost: HOST\r\nContent-Length: 1\r\n\r\n{", 400,
       "invalid_body"},
      // Pipelined: the first request decides; what follows a refusal that
      // ends the connection is not read.
      {"pipelined_after_a_bad_body", chat_request("{") + "GET /v1/models HTTP/1.1\r\nHost: HOST\r\n\r\n", 400,
       "invalid_body"},
      {"pipelined_after_a_second_host",
       chat_request(ok_body, "Host: evil.example\r\n") + "GET /v1/models HTTP/1.1\r\nHost: HOST\r\n\r\n", 400,
       "bad_request"},
  };
}

// Each malformed or hostile request gets a 4xx with the JSON error body, or
// a clean close, and the node answers a normal chat after each.
TEST_F(NodeUnderClients, AnswersHostileRequestsAndStaysServing) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  const auto cases = hostile_cases();
  ASSERT_GE(cases.size(), 40u);
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    for (auto at = bytes.find("HOST"); at != std::string::npos; at = bytes.find("HOST", at + host.size())) {
      bytes.replace(at, 4, host);
    }
    const auto got = testkit::http_exchange_raw(port_, bytes, c.half_close, std::chrono::seconds(60));
    EXPECT_FALSE(got.timed_out);
    EXPECT_FALSE(got.reset) << "the connection was reset after: " << got.received.substr(0, 300);
    const auto replies = got.responses();
    if (c.status == 0) {
      EXPECT_TRUE(got.received.empty()) << got.received.substr(0, 300);
    } else {
      ASSERT_FALSE(replies.empty()) << got.received.substr(0, 300);
      const auto& r = replies.front();
      EXPECT_EQ(r.status, c.status) << r.body;
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body.contains("error")) << r.body;
      EXPECT_EQ(body.at("error").value("code", ""), c.code) << r.body;
      EXPECT_TRUE(body.at("error").contains("message")) << r.body;
    }
    EXPECT_TRUE(chat_answered());
  }
}

// Keeps the process's descriptor limit at `soft` for the life of the guard.
struct descriptor_limit {
  explicit descriptor_limit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lower = saved;
    lower.rlim_cur = std::min(saved.rlim_cur, soft);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

// Idle connections from other local processes must not keep a chat out.
// Local processes can open more connections than a program has descriptors
// (21,000 against a session's 20,000); connections held without bound leave
// the node none to accept a chat or to reach its engine. Here both are
// scaled down: 1,010 connections against 512 descriptors.
TEST_F(NodeUnderClients, AnswersAChatWhileIdleAndSlowClientsHoldConnections) {
  descriptor_limit limit(512);
  ASSERT_NO_FATAL_FAILURE(start_node());
  auto timed_chat = [&]() -> std::optional<clock_type::duration> {
    const auto start = clock_type::now();
    auto answered = chat_answered(std::chrono::seconds(20));
    if (!answered) {
      ADD_FAILURE() << answered.message();
      return std::nullopt;
    }
    return clock_type::now() - start;
  };
  // The best of two, so that a loaded machine's pause does not set the bar.
  const auto first = timed_chat();
  const auto second = timed_chat();
  ASSERT_TRUE(first && second);
  const auto baseline = std::min(*first, *second);

  // Opened now: the clients may take every descriptor the node leaves free.
  ASSERT_NO_FATAL_FAILURE(hold_connections({"1000", "10", "0"}, "idle clients"));

  // Chats while the connections are open: two of three must come within a
  // second of the time alone (one may meet a pause of a loaded machine; a
  // node that holds the connections without bound keeps every one out).
  using ms = std::chrono::milliseconds;
  std::string times;
  int within = 0;
  for (int i = 0; i < 3; ++i) {
    const auto loaded = timed_chat();
    if (!loaded) continue;
    times += " " + std::to_string(std::chrono::duration_cast<ms>(*loaded).count()) + " ms";
    if (*loaded - baseline < std::chrono::seconds(1)) ++within;
  }
  EXPECT_GE(within, 2) << "with 1,000 idle and 10 slow-header connections open, chats took" << times
                       << " against " << std::chrono::duration_cast<ms>(baseline).count() << " ms without them";
}

// Clients that send a whole chat header and then hold back their body wait
// on their body limit (30 s) without a request the gateway answers: 300 of
// them, more than the gateway keeps open, must not keep normal chats out.
TEST_F(NodeUnderClients, AnswersChatsWhileSlowBodiesWait) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  ASSERT_NO_FATAL_FAILURE(hold_connections({"0", "0", "300"}, "slow bodies"));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(chat_answered(std::chrono::seconds(20)));
  }
}

}  // namespace
}  // namespace cvn::node
