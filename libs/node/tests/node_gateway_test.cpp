// A node with the real engine on the tiny model, driven through its gateway
// over loopback HTTP.

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>

#include "cvn/node/node.hpp"
#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/node_harness.hpp"
#include "cvn/testkit/node_runner.hpp"
#include "cvn/testkit/process_throttle.hpp"
#include "cvn/testkit/tiny_model_node.hpp"
#include "cvn/types/text.hpp"

namespace cvn::node {
namespace {

namespace fs = std::filesystem;
using fakes::listening_here;
using fakes::node_harness;
using fakes::port_open;

constexpr std::string_view profile = "tiny-profile";
constexpr std::string_view prompt_text = "Hello there";
// The tiny model answers every chat with one sentence, repeated.
constexpr std::string_view tiny_sentence =
    "Hello from the tiny test model, chat works \u2713 and every reply repeats this sentence until its token limit.\n";

std::string chat_body(bool stream, std::optional<int> max_tokens, std::string_view text = prompt_text) {
  nlohmann::json body = {{"model", profile},
                         {"messages", {{{"role", "user"}, {"content", text}}}},
                         {"temperature", 0},
                         {"stream", stream}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return body.dump();
}

// The data: payloads of a server-sent-event body, in order.
std::vector<std::string> sse_payloads(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    const auto frame = body.substr(at, end - at);
    EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
    out.push_back(frame.substr(6));
    at = end + 2;
  }
  EXPECT_EQ(at, body.size()) << "a frame is unfinished";
  return out;
}

bool process_exists(std::uint32_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

class NodeWithEngine : public ::testing::Test {
 protected:
  node_config config(const testkit::temp_dir& dir) {
    node_config c = testkit::tiny_model_node_config(dir / "data", std::string(profile));
    return c;
  }
  // A stand-in for the Vulkan engine that exits at once.
  static fs::path failing_engine(const testkit::temp_dir& dir) {
    const auto p = dir / "llama-server-vulkan";
    std::ofstream(p) << "#!/bin/sh\nexit 1\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string post(std::uint16_t port, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers = {}, int* status = nullptr) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = testkit::http_request(port, "POST", "/v1/chat/completions", body, headers, std::chrono::seconds(120));
    if (status) *status = r.status;
    return r.body;
  }

  // Starts an engine beside a node on it, so that a test can ask the engine
  // itself; both end with the test.
  void start_beside_engine() {
    runtime::engine_settings s;
    s.engine_binary = testkit::engine_server_path();
    s.engine_model = testkit::tiny_model_path();
    s.threads = testkit::tiny_model_threads;
    runtime::engine_start_options options;
    options.jobs = &h_.jobs();
    auto engine = h_.run(runtime::start_supervised_engine(s, engine_signal_.subscribe(), options));
    ASSERT_TRUE(engine) << runtime::display_text(engine.error());
    engine_ = std::move(*engine);
    ::setenv("CVN_LLAMACPP_URL", engine_->base_url.c_str(), 1);
    ::setenv("CVN_LLAMACPP_TOKEN", engine_->token.c_str(), 1);
    node_config c;
    c.data_dir = beside_dir_ / "data";
    c.profile_id = std::string(profile);
    auto n = h_.start(c);
    ::unsetenv("CVN_LLAMACPP_URL");
    ::unsetenv("CVN_LLAMACPP_TOKEN");
    ASSERT_TRUE(n) << display_text(n.error());
    node_ = std::move(*n);
  }
  void TearDown() override {
    if (node_) h_.stop(std::move(*node_));
    if (engine_) engine_signal_.send(true);
  }

  testkit::temp_dir beside_dir_;
  node_harness h_;
  runtime::shutdown_sender engine_signal_;
  std::optional<runtime::supervised_engine> engine_;
  std::optional<node> node_;
};

TEST_F(NodeWithEngine, FallsBackToCpuServesChatsAndStopsClean) {
  testkit::temp_dir dir;
  auto c = config(dir);
  c.engine_vulkan_binary = failing_engine(dir);
  auto n = h_.start(c);
  ASSERT_TRUE(n) << display_text(n.error());
  const auto port = n->gateway_addr.port();
  ASSERT_TRUE(n->engine);
  const auto engine_port = n->engine->port;

  EXPECT_EQ(node_harness::event_names(c.data_dir),
            (std::vector<std::string>{"store.opened", "identity.created", "identity.ready", "engine.gpu_fallback",
                                      "engine.started", "runtime.selected", "node.started"}));
  const auto fallback = node_harness::event(c.data_dir, "engine.gpu_fallback");
  EXPECT_EQ(fallback["variant"], "vulkan");
  EXPECT_FALSE(fallback["reason"].get<std::string>().empty());
  const auto started = node_harness::event(c.data_dir, "engine.started");
  EXPECT_EQ(started["backend"], "cpu");
  EXPECT_EQ(started["port"], std::to_string(engine_port));
  EXPECT_EQ(node_harness::event(c.data_dir, "node.started")["profile_id"], profile);

  // The model list names the profile; a query leaves the route as it is.
  for (const char* target : {"/v1/models", "/v1/models?x=1"}) {
    SCOPED_TRACE(target);
    const auto listed = testkit::http_request(port, "GET", target);
    ASSERT_EQ(listed.status, 200);
    const auto models = nlohmann::json::parse(listed.body);
    ASSERT_EQ(models["data"].size(), 1u);
    EXPECT_EQ(models["data"][0]["id"], profile);
  }

  // A plain chat.
  int status = 0;
  const auto plain = nlohmann::json::parse(post(port, chat_body(false, 24), {}, &status));
  ASSERT_EQ(status, 200) << plain.dump() << nlohmann::json(node_harness::events(c.data_dir)).dump();
  const auto& choice = plain["choices"][0];
  EXPECT_TRUE(choice["message"]["content"].is_string());
  EXPECT_TRUE(choice["finish_reason"] == "stop" || choice["finish_reason"] == "length");
  EXPECT_GT(plain["usage"]["completion_tokens"].get<int>(), 0);

  // The same chat streamed: role chunk, deltas, final chunk, [DONE]; the
  // greedy text is the plain one, byte for byte.
  const auto body = post(port, chat_body(true, 24), {}, &status);
  ASSERT_EQ(status, 200);
  const auto payloads = sse_payloads(body);
  ASSERT_GE(payloads.size(), 3u) << body;
  EXPECT_EQ(payloads.back(), "[DONE]");
  const auto first = nlohmann::json::parse(payloads.front());
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  const auto last = nlohmann::json::parse(payloads[payloads.size() - 2]);
  EXPECT_EQ(last["choices"][0]["finish_reason"], choice["finish_reason"]);
  std::string streamed;
  for (std::size_t i = 1; i + 2 < payloads.size(); ++i) {
    const auto chunk = nlohmann::json::parse(payloads[i]);
    EXPECT_TRUE(chunk["choices"][0]["finish_reason"].is_null());
    streamed += chunk["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, choice["message"]["content"].get<std::string>());

  // Only loopback hosts at the gateway's port, and no foreign web origin.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Host", "evil.example:" + std::to_string(port)}},
           {{"Host", "127.0.0.1:1"}},
           {{"Host", host}, {"Origin", "https://evil.example"}},
       }) {
    post(port, chat_body(false, 4), headers, &status);
    EXPECT_EQ(status, 403);
  }
  post(port, chat_body(false, 4), {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://127.0.0.1"}},
       &status);
  EXPECT_EQ(status, 200);

  // A streaming client that leaves: the node stays healthy.
  {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const auto req_body = chat_body(true, 2000);
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: " + host +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(req_body.size()) + "\r\n\r\n" + req_body;
    asio::write(s, asio::buffer(req));
    char buf[256];
    s.read_some(asio::buffer(buf));  // the head, at least
  }
  post(port, chat_body(false, 4), {}, &status);
  EXPECT_EQ(status, 200);

  const auto pids = h_.jobs().list_job_process_ids();
  ASSERT_FALSE(pids.empty());
  h_.stop(std::move(*n));
  EXPECT_FALSE(listening_here(port));
  EXPECT_TRUE(testkit::wait_until([&] {
    for (auto pid : pids)
      if (process_exists(pid)) return false;
    return !port_open(engine_port);
  }));
}

// The text of the data: payloads of an engine's completion stream, joined.
std::string engine_stream_text(const std::vector<std::string>& payloads) {
  std::string text;
  for (const auto& p : payloads) {
    if (p == "[DONE]") continue;
    text += nlohmann::json::parse(p)["choices"][0]["text"].get<std::string>();
  }
  return text;
}

// The tiny model's check mark is three byte tokens (the 11th to 13th of its
// answer), so a limit of 11 or 12 ends inside a character; a chat that holds
// the character U+4E71 is answered from inside the check mark, with two
// bytes that start no character. The node's answer, plain and streamed, must
// still be the engine's own: the text the engine streams, byte for byte and
// valid UTF-8 in every piece, its token count and its finish reason.
TEST_F(NodeWithEngine, AnswersWithTheEnginesOwnTextCountAndFinishReason) {
  ASSERT_NO_FATAL_FAILURE(start_beside_engine());
  const auto& engine = engine_;
  auto& n = node_;
  const auto port = n->gateway_addr.port();
  const auto engine_port = engine->port;

  struct answer_case {
    std::string text;
    int max_tokens;
    std::string expected;  // the engine's streamed text
  };
  const std::string sentence(tiny_sentence);
  const std::vector<answer_case> cases = {
      {"Hello there", 11, "Hello from the tiny test model, chat works "},
      {"Hello there", 12, "Hello from the tiny test model, chat works "},
      {"Hello there", 13, "Hello from the tiny test model, chat works \u2713"},
      {"Hello there", 64, sentence + sentence + "Hello from the tiny test model, chat works "},
      {"\u4e71", 1, "\uFFFD"},
      {"Say \u4e71.", 6, "\uFFFD\uFFFD and every reply repe"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text + " / " + std::to_string(k.max_tokens));
    auto prompt = h_.run(node_tokenize(n->runtime, gateway::chatml_prompt({{"user", k.text}})));
    ASSERT_TRUE(prompt) << prompt.error();
    // The engine's own answer to the same prompt and greedy sampling.
    const auto direct = [&](bool stream) {
      return testkit::http_request(engine_port, "POST", "/v1/completions",
                                   nlohmann::json{{"max_tokens", k.max_tokens},
                                                  {"prompt", *prompt},
                                                  {"temperature", 0.0},
                                                  {"top_k", 40},
                                                  {"top_p", 1.0},
                                                  {"stream", stream}}
                                       .dump(),
                                   {{"Authorization", "Bearer " + engine->token}, {"Content-Type", "application/json"}},
                                   std::chrono::seconds(120));
    };
    const auto direct_plain = direct(false);
    ASSERT_EQ(direct_plain.status, 200) << direct_plain.body;
    const auto engine_reply = nlohmann::json::parse(direct_plain.body);
    const auto direct_stream = direct(true);
    ASSERT_EQ(direct_stream.status, 200) << direct_stream.body;
    const auto engine_text = engine_stream_text(sse_payloads(direct_stream.body));
    EXPECT_EQ(engine_text, k.expected);
    EXPECT_EQ(engine_reply["usage"]["completion_tokens"], k.max_tokens);

    int status = 0;
    const auto plain = nlohmann::json::parse(post(port, chat_body(false, k.max_tokens, k.text), {}, &status));
    ASSERT_EQ(status, 200) << plain.dump();
    EXPECT_EQ(plain["choices"][0]["message"]["content"], engine_text);
    EXPECT_EQ(plain["choices"][0]["finish_reason"], engine_reply["choices"][0]["finish_reason"]);
    EXPECT_EQ(plain["usage"]["completion_tokens"], k.max_tokens);

    const auto payloads = sse_payloads(post(port, chat_body(true, k.max_tokens, k.text), {}, &status));
    ASSERT_EQ(status, 200);
    ASSERT_GE(payloads.size(), 3u);
    std::string streamed;
    for (std::size_t i = 1; i + 2 < payloads.size(); ++i) {
      const auto piece = nlohmann::json::parse(payloads[i])["choices"][0]["delta"]["content"].get<std::string>();
      EXPECT_TRUE(is_valid_utf8(piece)) << debug_quote(piece);
      streamed += piece;
    }
    EXPECT_EQ(streamed, engine_text);
    const auto last = nlohmann::json::parse(payloads[payloads.size() - 2]);
    EXPECT_EQ(last["choices"][0]["finish_reason"], engine_reply["choices"][0]["finish_reason"]);
    EXPECT_EQ(last["usage"]["completion_tokens"], k.max_tokens);
  }
}

// A client that gives up on a plain chat (a plain answer is written only
// when whole) stops the engine's work on it: the engine's one slot stops
// part-way through the answer instead of filling its context to the end.
TEST_F(NodeWithEngine, AbandonedPlainChatStopsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(start_beside_engine());
  const auto& engine = engine_;
  auto& n = node_;
  const auto port = n->gateway_addr.port();

  // The engine's one slot: whether it works, its context, and the tokens it
  // holds, prompt and answer so far (which the engine calls n_prompt_tokens).
  auto slot = [&] {
    const auto r = testkit::http_request(engine->port, "GET", "/slots", {},
                                         {{"Authorization", "Bearer " + engine->token}});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto slots = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(slots.is_array() && slots.size() == 1u) << r.body;
    return slots.is_array() && !slots.empty() ? slots[0] : nlohmann::json::object();
  };
  auto idle = [&] { return !slot().value("is_processing", true); };
  const auto whole = slot().value("n_ctx", 0);
  ASSERT_GT(whole, 1000);
  // A plain chat without a token limit, from a client that leaves (closes
  // its connection) once the engine works on it.
  {
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    const auto body = chat_body(false, std::nullopt);
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(client, asio::buffer(req));
    ASSERT_TRUE(testkit::wait_until([&] { return !idle(); }, std::chrono::seconds(60)));
  }
  ASSERT_TRUE(testkit::wait_until(idle, std::chrono::seconds(120)));
  // An answer run to its end fills the slot's context (whole - 1 tokens).
  EXPECT_LT(slot().value("n_prompt_tokens", whole), whole / 2);
}

// A gateway client that leaves while its chat waits for the engine costs
// the engine nothing: its request leaves the queue before its turn. A plain
// chat's client leaves by closing its connection; a streamed one's, whose
// close alone may be a half-close, by a reset.
TEST_F(NodeWithEngine, AChatWhoseClientLeavesWhileItWaitsNeverReachesTheEngine) {
  ASSERT_NO_FATAL_FAILURE(start_beside_engine());
  const auto port = node_->gateway_addr.port();
  const auto data_dir = beside_dir_ / "data";
  const auto engines = testkit::child_pids_named(::getpid(), "llama-server");
  ASSERT_EQ(engines.size(), 1u);
  // The engine slowed to a crawl, so that a long chat holds it.
  std::optional<testkit::process_throttle> slow(std::in_place, engines, std::chrono::milliseconds(5),
                                                std::chrono::milliseconds(95));
  auto open_chat = [&](asio::io_context& io, bool stream) {
    auto client = std::make_unique<asio::ip::tcp::socket>(io);
    client->connect({asio::ip::make_address("127.0.0.1"), port});
    const auto body = chat_body(stream, std::nullopt);
    const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(*client, asio::buffer(req));
    return client;
  };
  auto count = [&](std::string_view event, std::string_view outcome) {
    int n = 0;
    for (const auto& e : node_harness::events(data_dir))
      n += e["event"] == event && (outcome.empty() || e.value("outcome", "") == outcome);
    return n;
  };

  // The long chat has the engine before the others come.
  auto processing = [&] {
    const auto r = testkit::http_request(engine_->port, "GET", "/slots", {},
                                         {{"Authorization", "Bearer " + engine_->token}});
    const auto slots = nlohmann::json::parse(r.body, nullptr, false);
    return slots.is_array() && !slots.empty() && slots[0].value("is_processing", false);
  };
  asio::io_context io;
  auto holder = open_chat(io, false);
  ASSERT_TRUE(testkit::wait_until(processing, std::chrono::seconds(60)));
  int gone = 0;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    auto leaver = open_chat(io, stream);
    ASSERT_TRUE(testkit::wait_until([&] { return count("executor.queued", "") == gone + 1; }, std::chrono::seconds(60)));
    if (stream) leaver->set_option(asio::socket_base::linger(true, 0));
    leaver->close();
    ++gone;
    ASSERT_TRUE(testkit::wait_until([&] { return count("executor.queue_ended", "requester_gone") == gone; },
                                    std::chrono::seconds(60)));
  }
  // Neither ever had the engine; the long chat still has it.
  EXPECT_EQ(count("executor.queue_ended", "engine"), 0);
  slow.reset();
}

// A chat without max_tokens runs to the gateway's cap or the end of the
// engine's context and answers the repeated sentence: plain here, streamed
// below (each a long turn of its own, so each has the gateway's whole
// deadline and its own engine).
TEST_F(NodeWithEngine, AnswersAChatWithoutATokenLimit) {
  testkit::temp_dir dir;
  auto n = h_.start(config(dir));
  ASSERT_TRUE(n) << display_text(n.error());
  const std::string sentence(tiny_sentence);

  int status = 0;
  const auto body = post(n->gateway_addr.port(), chat_body(false, std::nullopt), {}, &status);
  ASSERT_EQ(status, 200) << body;
  const auto plain = nlohmann::json::parse(body);
  const auto content = plain["choices"][0]["message"]["content"].get<std::string>();
  EXPECT_EQ(plain["choices"][0]["finish_reason"], "length");
  EXPECT_GT(plain["usage"]["completion_tokens"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(content.substr(0, sentence.size() * 3), sentence + sentence + sentence);
  EXPECT_TRUE(is_valid_utf8(content));
  h_.stop(std::move(*n));
}

TEST_F(NodeWithEngine, StreamsAChatWithoutATokenLimit) {
  testkit::temp_dir dir;
  auto n = h_.start(config(dir));
  ASSERT_TRUE(n) << display_text(n.error());
  const std::string sentence(tiny_sentence);

  int status = 0;
  const auto payloads = sse_payloads(post(n->gateway_addr.port(), chat_body(true, std::nullopt), {}, &status));
  ASSERT_EQ(status, 200);
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_EQ(payloads.back(), "[DONE]");
  std::string streamed;
  for (std::size_t i = 1; i + 2 < payloads.size(); ++i) {
    streamed += nlohmann::json::parse(payloads[i])["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_EQ(streamed.substr(0, sentence.size() * 3), sentence + sentence + sentence);
  EXPECT_TRUE(is_valid_utf8(streamed));
  const auto last = nlohmann::json::parse(payloads[payloads.size() - 2]);
  EXPECT_EQ(last["choices"][0]["finish_reason"], "length");
  EXPECT_GT(last["usage"]["completion_tokens"].get<std::uint64_t>(), 1000u);
  h_.stop(std::move(*n));
}

}  // namespace
}  // namespace cvn::node
