/*
 * Runs a real gateway_server on a loopback port with a scripted executor and drives it over HTTP.
 * The tests check routing, the Host and Origin checks, the body and header limits, the JSON and
 * SSE answers for each executor outcome, and the log lines a request writes. They also check
 * client departure, stop and drain, and the connection cap. GatewayTest owns the io_context, its
 * work guard and two io threads: start binds and starts the server, TearDown stops it and joins
 * the threads, and restart readies the context for another start in the same test. Replies are
 * compared after stable() fixes timestamps and ids.
 */
#include "cvn/gateway/gateway_server.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <regex>
#include <thread>

#include "cvn/gateway/request_log.hpp"
#include "cvn/testkit/http_client.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_executor.hpp"

namespace cvn::gateway {
namespace {

using testkit::http_request;
using testkit::http_response;

// A gateway on 127.0.0.1 with a free port, served by two io threads.
class GatewayTest : public ::testing::Test {
 protected:
  // Each attempt in the script answers one executor call, in order. Binding port 0 takes a free
  // port, which is read back after start, and the default served list is model m capped at 2048.
  void start(std::vector<attempt> script, std::vector<served_model> models = {{"m", 2048}},
             gateway_limits limits = {}) {
    exec_ = std::make_shared<scripted_executor>(std::move(script));
    auto bound = gateway_server::bind(ioc_, {asio::ip::make_address("127.0.0.1"), 0},
                                      {exec_, std::make_shared<fixed_model_list>(std::move(models))}, limits);
    ASSERT_TRUE(bound) << display_text(bound.error());
    server_ = std::move(*bound);
    server_->start();
    port_ = server_->local_endpoint().port();
    // Two threads run ioc_, so handlers can run in parallel; the work guard keeps run() from
    // returning while nothing is pending.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Stops the server, drops the guard so run() can return, stops the context and joins the io
  // threads. threads_ is emptied so a later start adds new ones. A test may call this itself
  // before gtest calls it again, which the server_ check allows.
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // After TearDown, for a test that starts the gateway again.
  void restart() {
    // ioc_.stop() left the context stopped; restart() lets it run again, and a new guard replaces
    // the dropped one. Call this only after TearDown and before the next start.
    ioc_.restart();
    work_.emplace(ioc_.get_executor());
  }

  http_response post_chat(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_request(port_, "POST", "/v1/chat/completions", body, headers);
  }
  // Whether the log comes to tell that the client of the first chat left.
  bool client_gone_logged() const {
    // Uses the first executor call's request id, so a chat must have reached the executor. The
    // trailing space keeps one id from matching a longer one, and wait_until retries the check on
    // the shared log.
    const auto prefix = "event=request.client_gone request_id=" + exec_->calls().front().request_id + " ";
    return testkit::wait_until([&] {
      const auto lines = request_log_lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }
  // Connects a test's own socket and sends it a chat request with `body`.
  void send_chat(asio::ip::tcp::socket& s, const std::string& body) const {
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    // A hand-written request whose Host names this port, so the host check passes. It has no
    // Connection header, so the socket stays open for the test's own use.
    asio::write(s, asio::buffer("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }

  static std::string header(const http_response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return v;
    return "";
  }
  static bool has_header(const http_response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (boost::beast::iequals(k, boost::beast::string_view(name.data(), name.size()))) return true;
    return false;
  }
  // A reply body with every "created" value set to 0 and the request id
  // replaced by RID, so whole documents can be compared.
  static std::string stable(std::string body) {
    body = std::regex_replace(body, std::regex("\"created\":[0-9]+"), "\"created\":0");
    // 36 characters of hex digits and dashes is the length of the UUID that follows chatcmpl- in
    // each id.
    return std::regex_replace(body, std::regex("chatcmpl-[0-9a-f-]{36}"), "chatcmpl-RID");
  }

  asio::io_context ioc_;
  // Built from ioc_, so ioc_ must be declared first; it is held in an optional so TearDown can
  // drop it and restart can make a new one.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<scripted_executor> exec_;
  std::unique_ptr<gateway_server> server_;
  std::uint16_t port_ = 0;
};

const std::string chat_body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
const std::string stream_body = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})";

std::vector<executor_event> hello(bool with_usage, finish_reason reason) {
  // The two deltas join to "Hello", the usage reports 7 prompt and 2 completion tokens, and the
  // last event ends the attempt with the given reason.
  std::vector<executor_event> evs{events::accepted{0, 0}, events::text_delta{"Hel", 0}, events::text_delta{"lo", 1}};
  if (with_usage) evs.push_back(events::usage{7, 2, 1.0, 2.0});
  evs.push_back(events::done{reason});
  return evs;
}

// A query does not change the route: the routes read none.
TEST_F(GatewayTest, ListsModels) {
  // An empty script, since no chat is sent here.
  start({});
  for (const char* target : {"/v1/models", "/v1/models?x=1", "/v1/models?"}) {
    SCOPED_TRACE(target);
    auto r = http_request(port_, "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    // Each model is listed with created 0 and its members in name order; all three query forms
    // give the same body.
    EXPECT_EQ(r.body, R"({"data":[{"created":0,"id":"m","object":"model","owned_by":"corvandel"}],"object":"list"})");
  }
}

TEST_F(GatewayTest, ListsNoModelsWithoutAProfile) {
  start({}, {});
  EXPECT_EQ(http_request(port_, "GET", "/v1/models").body, R"({"data":[],"object":"list"})");
}

TEST_F(GatewayTest, RoutesMethodsAndPaths) {
  start({});
  struct route_case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  };
  // Paths match exactly: a trailing slash gives 404 even with a query, while a query on a known
  // path is ignored. A known path with another method gives 405, with Allow listing the methods it
  // takes, and neither answer has a body.
  for (const auto& c : std::vector<route_case>{{"POST", "/v1/models", 405, "GET,HEAD"},
                                               {"DELETE", "/v1/models", 405, "GET,HEAD"},
                                               {"GET", "/v1/chat/completions", 405, "POST"},
                                               {"GET", "/", 404, ""},
                                               {"POST", "/v1/completions", 404, ""},
                                               {"GET", "/v1/models/", 404, ""},
                                               {"GET", "/v1/chat/completions?stream=true", 405, "POST"},
                                               {"GET", "/v1/models/?x=1", 404, ""}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = http_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "allow"), c.allow);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(GatewayTest, AnswersHeadWithoutABody) {
  start({});
  asio::io_context io;
  boost::beast::tcp_stream s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  const std::string req = "HEAD /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string all;
  boost::beast::error_code ec;
  for (;;) {
    char buf[1024];
    const auto n = s.socket().read_some(asio::buffer(buf), ec);
    // The request asked for Connection: close, so reading until an error collects the whole reply.
    if (ec) break;
    all.append(buf, n);
  }
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
  // 89 is the byte length of the GET /v1/models body for model m. HEAD reports the length of the
  // body it leaves out, and its reply ends right after the headers.
  EXPECT_NE(all.find("Content-Length: 89\r\n"), std::string::npos) << all;
}

TEST_F(GatewayTest, RefusesForeignHostsAndOrigins) {
  struct address_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* code;
  };
  // Four attempts, one for each case answered 200. Refused requests never reach the executor,
  // which the call count after the loop checks.
  start({{{}, hello(false, finish_reason::stop)},
         {{}, hello(false, finish_reason::stop)},
         {{}, hello(false, finish_reason::stop)},
         {{}, hello(false, finish_reason::stop)}});
  const std::string p = std::to_string(port_);
  for (const auto& c : std::vector<address_case>{
           {"loopback_ip", {}, 200, ""},
           {"localhost_any_case", {{"Host", "LocalHost:" + p}}, 200, ""},
           {"loopback_origin", {{"Origin", "http://localhost:3000"}}, 200, ""},
           {"host_without_port", {{"Host", "127.0.0.1"}}, 200, ""},
           {"rebound_name", {{"Host", "evil.example:" + p}}, 403, "forbidden_host"},
           {"other_port", {{"Host", "127.0.0.1:1"}}, 403, "forbidden_host"},
           {"web_origin", {{"Origin", "https://evil.example"}}, 403, "forbidden_origin"},
           {"null_origin", {{"Origin", "null"}}, 403, "forbidden_origin"},
           {"origin_lookalike", {{"Origin", "http://127.0.0.1.evil.example"}}, 403, "forbidden_origin"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = post_chat(chat_body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find(std::string("{\"error\":{\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\"retryable\":false}}"), std::string::npos);
    }
  }
  EXPECT_EQ(exec_->calls().size(), 4u);
  // The Host check covers the models route too.
  EXPECT_EQ(http_request(port_, "GET", "/v1/models", {}, {{"Host", "rebind.example"}}).status, 403);
}

TEST_F(GatewayTest, BodyLimitIsTwoMebibytes) {
  start({{{}, hello(false, finish_reason::stop)}});
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"pad":")";
  // The head, the padding and the closing quote and brace come to exactly max_body_bytes, 2097152,
  // which is accepted. One byte inserted into the padding then gets 413 with a plain-text body.
  std::string body = head + std::string(max_body_bytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 2097152u);
  EXPECT_EQ(post_chat(body).status, 200);
  body.insert(head.size(), "x");
  const auto lines = request_log_lines().size();
  auto r = post_chat(body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // The oversized body is refused before the chat is read or normalized, so no log line is
  // written.
  EXPECT_EQ(request_log_lines().size(), lines);
}

TEST_F(GatewayTest, RefusesUnreadableBodies) {
  start({});
  struct refusal_case {
    const char* name;
    std::string body;
    std::string reply;
  };
  // Refusals from reading and normalizing are all 400 with the JSON error body, the prompt size
  // refusal too. 32816 is the content's 32769 bytes plus role and framing. No clamp header goes
  // with any refusal, and the executor is never called.
  for (const auto& c : std::vector<refusal_case>{
           {"missing_messages", R"({"model":"m"})",
            R"({"error":{"code":"invalid_body","message":"request body is not a valid chat.completions payload: )"
            R"(missing field `messages` at line 1 column 13","retryable":false}})"},
           {"empty_messages", R"({"model":"m","messages":[]})",
            R"({"error":{"code":"invalid_body","message":"messages must not be empty","retryable":false}})"},
           {"prompt_too_large",
            R"({"model":"m","messages":[{"role":"u","content":")" + std::string(32769, 'a') + R"("}]})",
            R"({"error":{"code":"payload_too_large","message":"prompt is 32816 bytes; the maximum is 32768",)"
            R"("retryable":false}})"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = post_chat(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(has_header(r, "x-cvn-clamped"));
  }
  EXPECT_TRUE(exec_->calls().empty());
}

// A script, the status and stable body it should produce, and how many executor calls the outcome
// takes.
struct plain_case {
  const char* name;
  std::vector<attempt> script;
  int status;
  std::string body;  // with created 0 and the request id as RID
  std::size_t calls;
};

class PlainCompletion : public GatewayTest, public ::testing::WithParamInterface<plain_case> {};

TEST_P(PlainCompletion, AnswersAsTheOutcomeSays) {
  const auto& c = GetParam();
  start(c.script);
  // deadline_ms 0 is clamped to 1000, so every outcome, errors included, must carry that clamp
  // header and pass 1000 to each call.
  auto r = post_chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"deadline_ms":0})");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(stable(r.body), c.body);
  EXPECT_EQ(header(r, "content-type"), "application/json");
  EXPECT_EQ(header(r, "x-cvn-clamped"), "deadline_ms=1000");
  const auto calls = exec_->calls();
  ASSERT_EQ(calls.size(), c.calls);
  // Every retry carries the same request id, deadline and messages as the first call.
  for (const auto& call : calls) {
    EXPECT_EQ(call.request_id, calls.front().request_id);
    EXPECT_EQ(call.deadline_ms, 1000u);
    EXPECT_EQ(call.messages, (std::vector<chat_message>{{"user", "hi"}}));
  }
}

// A retryable error with no peer hint.
const auto retryable = executor_error::retryable();
// n one-byte deltas and no done, so the attempt ends early after n tokens.
std::vector<executor_event> pieces(int n) {
  std::vector<executor_event> evs;
  for (int i = 0; i < n; ++i) evs.push_back(events::text_delta{"x", static_cast<std::uint32_t>(i)});
  return evs;
}

// A retryable executor error, an error event marked retryable, or a stream ending with no text,
// even after accepted, is retried up to three calls in all. After that comes 503 no_eligible_peer
// or 500 with the last code. Once text has come there is no retry: an early end or error gives 502
// interrupted with the token count, context_full gives 503, and the engine's payload_too_large
// gives 400. A fatal error is 500 with its code, except no_peer, which is 503, and usage is
// reported only from the attempt that finished.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PlainCompletion,
    ::testing::Values(
        plain_case{"length_with_usage",
                   {{{}, hello(true, finish_reason::length)}},
                   200,
                   R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
                   R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion",)"
                   R"("usage":{"completion_tokens":2,"prompt_tokens":7}})",
                   1},
        plain_case{"no_usage_no_member",
                   {{{}, hello(false, finish_reason::stop)}},
                   200,
                   R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
                   R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion"})",
                   1},
        plain_case{"finished_before_text",
                   {{{}, {events::done{finish_reason::stop}}}},
                   200,
                   R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],)"
                   R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion"})",
                   1},
        plain_case{"no_peer",
                   {{executor_error::no_eligible_peer(), {}}},
                   503,
                   R"({"error":{"code":"no_peer","interrupted_after_tokens":0,)"
                   R"("message":"no eligible peer for the requested profile","retryable":false}})",
                   1},
        plain_case{"retryable_then_success",
                   {{retryable, {}}, {{}, hello(false, finish_reason::stop)}},
                   200,
                   R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
                   R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion"})",
                   2},
        plain_case{"retryable_three_times",
                   {{retryable, {}}, {retryable, {}}, {retryable, {}}, {{}, hello(false, finish_reason::stop)}},
                   503,
                   R"({"error":{"code":"no_eligible_peer","interrupted_after_tokens":0,)"
                   R"("message":"no eligible peer for the requested profile","retryable":true}})",
                   3},
        plain_case{"ended_early_after_five",
                   {{{}, pieces(5)}},
                   502,
                   R"({"error":{"code":"interrupted","interrupted_after_tokens":5,)"
                   R"j("message":"stream interrupted after 5 tokens; no retry (ADR-007)","retryable":false}})j",
                   1},
        plain_case{"ended_early_three_times",
                   {{{}, {}}, {{}, {events::accepted{}}}, {{}, {}}},
                   500,
                   R"({"error":{"code":"stream_ended","interrupted_after_tokens":0,)"
                   R"("message":"executor failed: stream_ended","retryable":false}})",
                   3},
        plain_case{"failure_not_retryable",
                   {{{}, {events::error{"engine_transport", false, {}}}}},
                   500,
                   R"({"error":{"code":"engine_transport","interrupted_after_tokens":0,)"
                   R"("message":"executor failed: engine_transport","retryable":false}})",
                   1},
        plain_case{"failure_retryable_three_times",
                   {{{}, {events::error{"engine_transport", true, {}}}},
                    {{}, {events::error{"engine_transport", true, {}}}},
                    {{}, {events::error{"engine_transport", true, {}}}}},
                   500,
                   R"({"error":{"code":"engine_transport","interrupted_after_tokens":0,)"
                   R"("message":"executor failed: engine_transport","retryable":true}})",
                   3},
        plain_case{"failure_after_text",
                   {{{}, {events::text_delta{"a", 0}, events::error{"x", true, 3}}}},
                   502,
                   R"({"error":{"code":"interrupted","interrupted_after_tokens":1,)"
                   R"j("message":"stream interrupted after 1 tokens; no retry (ADR-007)","retryable":true}})j",
                   1},
        // The engine's context had no room left part-way: told as such, not
        // as an interruption.
        plain_case{"context_full_after_text",
                   {{{}, {events::text_delta{"a", 0}, events::text_delta{"b", 1},
                          events::error{"context_full", true, 32}}}},
                   503,
                   R"({"error":{"code":"context_full","interrupted_after_tokens":2,)"
                   R"("message":"the engine's context was full after 2 tokens","retryable":true}})",
                   1},
        plain_case{"prompt_over_the_context",
                   {{{}, {events::accepted{}, events::error{"payload_too_large", false, 0}}}},
                   400,
                   R"({"error":{"code":"payload_too_large","interrupted_after_tokens":0,)"
                   R"("message":"prompt is too long for the model's context","retryable":false}})",
                   1},
        plain_case{"fatal_profile_mismatch",
                   {{executor_error::fatal("profile_mismatch"), {}}},
                   500,
                   R"({"error":{"code":"profile_mismatch","interrupted_after_tokens":0,)"
                   R"("message":"executor failed: profile_mismatch","retryable":false}})",
                   1},
        plain_case{"fatal_reading_no_peer_is_503",
                   {{executor_error::fatal("no_peer"), {}}},
                   503,
                   R"({"error":{"code":"no_peer","interrupted_after_tokens":0,)"
                   R"("message":"no eligible peer for the requested profile","retryable":false}})",
                   1},
        plain_case{"usage_of_a_failed_attempt_is_dropped",
                   {{{}, {events::usage{1, 1, 0, 0}}}, {{}, {events::text_delta{"a", 0}, events::done{}}}},
                   200,
                   R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"a","role":"assistant"}}],)"
                   R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion"})",
                   2}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The first call fails as retryable; the second is accepted at queue position 3 with a 40 ms
// estimate and finishes after one delta. These four lines come in this order, with two retries
// left after the first failure.
TEST_F(GatewayTest, LogsTheExecutionLines) {
  start({{retryable, {}}, {{}, {events::accepted{3, 40}, events::text_delta{"a", 0}, events::done{}}}});
  ASSERT_EQ(post_chat(chat_body).status, 200);
  // The ring is the process's and may be full of earlier tests' lines: keep
  // this request's.
  const auto id = exec_->calls().front().request_id;
  std::vector<std::string> lines;
  // Matching " request_id=<id> " with both spaces keeps only this request's lines.
  for (auto& line : request_log_lines())
    if (line.find(" request_id=" + id + " ") != std::string::npos) lines.push_back(std::move(line));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "event=request.normalized request_id=" + id +
                           " model=m messages=1 prompt_bytes=52 max_tokens=2048 deadline_ms=120000 clamps=0",
                       "event=executor.retryable request_id=" + id + " peer_hint=None emitted_tokens=0 retries_left=2",
                       "event=stream.accepted request_id=" + id + " queue_position=3 eta_ms=40",
                       "event=stream.completed request_id=" + id + " finish_reason=stop output_tokens=1",
                   }));
}

// The frames of an SSE body.
std::vector<std::string> frames(const std::string& body) {
  // Each frame keeps its closing blank line. Bytes after the last blank line form a final frame,
  // so a cut-off stream still shows in the comparison.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      out.push_back(body.substr(at));
      break;
    }
    out.push_back(body.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

// Every stream opens with this chunk, an empty assistant delta, before the outcome is known, so
// even a stream that fails at once begins with it.
const std::string first_chunk =
    R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],)"
    R"("created":0,"id":"chatcmpl-RID","model":"m","object":"chat.completion.chunk"})"
    "\n\n";
std::string text_chunk(const std::string& t) {
  // t is spliced in raw, so callers pass it already JSON-escaped.
  return R"(data: {"choices":[{"delta":{"content":")" + t +
         R"("},"finish_reason":null,"index":0}],"created":0,"id":"chatcmpl-RID","model":"m",)"
         R"("object":"chat.completion.chunk"})"
         "\n\n";
}

struct stream_case {
  const char* name;
  std::vector<attempt> script;
  std::vector<std::string> frames;
  std::size_t calls;
};

class StreamedCompletion : public GatewayTest, public ::testing::WithParamInterface<stream_case> {};

// A stream is 200 with event-stream headers whatever its outcome, since failures arrive as a data
// frame.
TEST_P(StreamedCompletion, SendsTheFrameSequence) {
  const auto& c = GetParam();
  start(c.script);
  auto r = post_chat(stream_body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/event-stream");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  EXPECT_EQ(frames(stable(r.body)), c.frames);
  EXPECT_EQ(exec_->calls().size(), c.calls);
}

// The status goes out before the outcome is known, so a failure becomes one error frame after
// first_chunk, with no [DONE]. It follows the retry rules of a plain answer but uses texts of its
// own, such as "executor stream failed" or "after first token". A finished stream sends its
// deltas, then a chunk with an empty delta, the finish reason and any usage, then [DONE]. Text is
// JSON-escaped and multibyte UTF-8 passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StreamedCompletion,
    ::testing::Values(
        stream_case{"complete_with_usage",
                    {{{}, {events::text_delta{"Hel", 0}, events::text_delta{"lo", 1}, events::usage{5, 2, 0, 0},
                           events::done{finish_reason::stop}}}},
                    {first_chunk, text_chunk("Hel"), text_chunk("lo"),
                     R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":0,)"
                     R"("id":"chatcmpl-RID","model":"m","object":"chat.completion.chunk",)"
                     R"("usage":{"completion_tokens":2,"prompt_tokens":5}})"
                     "\n\n",
                     "data: [DONE]\n\n"},
                    1},
        stream_case{"complete_without_usage",
                    {{{}, {events::text_delta{"", 0}, events::done{finish_reason::length}}}},
                    {first_chunk, text_chunk(""),
                     R"(data: {"choices":[{"delta":{},"finish_reason":"length","index":0}],"created":0,)"
                     R"("id":"chatcmpl-RID","model":"m","object":"chat.completion.chunk"})"
                     "\n\n",
                     "data: [DONE]\n\n"},
                    1},
        stream_case{"no_peer",
                    {{executor_error::no_eligible_peer(), {}}},
                    {first_chunk, R"(data: {"error":{"code":"no_peer","interrupted_after_tokens":0,)"
                                  R"("message":"no eligible peer for the requested profile","retryable":false}})"
                                  "\n\n"},
                    1},
        stream_case{"retryable_three_times",
                    {{retryable, {}}, {retryable, {}}, {retryable, {}}},
                    {first_chunk, R"(data: {"error":{"code":"no_eligible_peer","interrupted_after_tokens":0,)"
                                  R"("message":"no eligible peer for the requested profile","retryable":true}})"
                                  "\n\n"},
                    3},
        stream_case{"failure_after_a_piece",
                    {{{}, {events::text_delta{"a", 0}, events::error{"engine_transport", true, 4}}}},
                    {first_chunk, text_chunk("a"),
                     R"(data: {"error":{"code":"interrupted","interrupted_after_tokens":1,)"
                     R"j("message":"stream interrupted after first token; no retry (ADR-007)","retryable":true}})j"
                     "\n\n"},
                    1},
        stream_case{"ended_empty_three_times",
                    {{{}, {}}, {{}, {}}, {{}, {}}},
                    {first_chunk, R"(data: {"error":{"code":"stream_ended","interrupted_after_tokens":0,)"
                                  R"("message":"executor stream failed","retryable":false}})"
                                  "\n\n"},
                    3},
        stream_case{"fatal",
                    {{executor_error::fatal("engine_transport"), {}}},
                    {first_chunk, R"(data: {"error":{"code":"engine_transport","interrupted_after_tokens":0,)"
                                  R"("message":"executor stream failed","retryable":false}})"
                                  "\n\n"},
                    1},
        stream_case{"context_full_after_a_piece",
                    {{{}, {events::text_delta{"a", 0}, events::error{"context_full", true, 16}}}},
                    {first_chunk, text_chunk("a"),
                     R"(data: {"error":{"code":"context_full","interrupted_after_tokens":1,)"
                     R"("message":"the engine's context was full after 1 tokens","retryable":true}})"
                     "\n\n"},
                    1},
        stream_case{"prompt_over_the_context",
                    {{{}, {events::error{"payload_too_large", false, 0}}}},
                    {first_chunk, R"(data: {"error":{"code":"payload_too_large","interrupted_after_tokens":0,)"
                                  R"("message":"prompt is too long for the model's context","retryable":false}})"
                                  "\n\n"},
                    1},
        stream_case{"escaped_and_multibyte_text",
                    {{{}, {events::text_delta{"\"\\\n\xC3\xA9\xE4\xB8\xAD", 0}, events::done{}}}},
                    {first_chunk, text_chunk("\\\"\\\\\\n\xC3\xA9\xE4\xB8\xAD"),
                     R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":0,)"
                     R"("id":"chatcmpl-RID","model":"m","object":"chat.completion.chunk"})"
                     "\n\n",
                     "data: [DONE]\n\n"},
                    1}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(GatewayTest, StreamCarriesTheClampHeader) {
  start({{{}, {events::done{}}}});
  auto r = post_chat(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"top_k":500})");
  // top_k 500 clamps to 200, and the header goes on the streamed reply too.
  EXPECT_EQ(header(r, "x-cvn-clamped"), "top_k=200");
}

// A client has gone when its connection is reset, or when a write to it
// fails; either stops the executor. A client that closes quietly is seen to
// be gone at the next frame.
TEST_F(GatewayTest, ClientThatLeavesAStreamStopsTheExecutor) {
  // Runs twice, once with a reset and once with a quiet close; TearDown and restart between the
  // passes give each pass a fresh server.
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // hold_open keeps the attempt's stream open after its one delta, so the executor is still
    // running when the client leaves. held_receiver_alive then shows whether the gateway dropped
    // it.
    start({{{}, {events::text_delta{"a", 0}}, /*hold_open=*/true}});
    {
      asio::io_context io;
      boost::beast::tcp_stream s(io);
      send_chat(s.socket(), stream_body);
      std::string got;
      // Reads until the first delta arrives, so the stream is under way when the client leaves.
      while (got.find("\"content\":\"a\"") == std::string::npos) {
        char buf[1024];
        got.append(buf, s.socket().read_some(asio::buffer(buf)));
      }
      ASSERT_TRUE(exec_->held_receiver_alive());
      // Linger on with a zero timeout makes closing the socket send a reset instead of a normal
      // close.
      if (reset) s.socket().set_option(asio::socket_base::linger(true, 0));
    }  // the client goes away mid-stream
    if (!reset) {
      // Its end of data alone could be a half-close; the frames after it
      // meet the closed connection.
      for (std::uint32_t i = 1; i < 4; ++i) exec_->push_held(events::text_delta{"b", i});
    }
    // Either way, the gateway must drop the executor's stream and log the client as gone.
    EXPECT_TRUE(testkit::wait_until([&] { return !exec_->held_receiver_alive(); }));
    EXPECT_TRUE(client_gone_logged());
    TearDown();
    restart();
  }
}

// A client that half-closes its side after its request still reads the
// whole stream. (A plain answer takes the end of its data as a departure:
// see ClientThatLeavesAPlainChatStopsTheExecutor.)
TEST_F(GatewayTest, HalfClosedClientGetsTheWholeStream) {
  start({{{}, hello(true, finish_reason::stop)}});
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  send_chat(s, stream_body);
  // Ends the client's data after the request. Reading to end of file then shows the gateway kept
  // writing and closed only after [DONE].
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string all;
  boost::system::error_code ec;
  for (;;) {
    char buf[4096];
    const auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_NE(all.find("data: [DONE]"), std::string::npos) << all;
}

// A plain answer is written only when it is whole, so nothing tells a
// client that closed from one that half-closed: the end of its data while
// its chat runs is its departure, which stops the executor (and the engine
// behind it) at once instead of at the end of the answer.
TEST_F(GatewayTest, ClientThatLeavesAPlainChatStopsTheExecutor) {
  for (const bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-closed" : "closed");
    // The held attempt keeps the chat running after one delta, so only the client's departure can
    // stop it.
    start({{{}, {events::text_delta{"a", 0}}, /*hold_open=*/true}});
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      send_chat(s, chat_body);
      // Waits until the request has reached the executor before the client leaves.
      ASSERT_TRUE(testkit::wait_until([&] { return exec_->held_receiver_alive(); }));
      if (half_close) {
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
        // The half-close alone must stop the executor; this is checked before the socket is
        // closed.
        EXPECT_TRUE(testkit::wait_until([&] { return !exec_->held_receiver_alive(); }));
      }
    }  // closed: the client goes away
    EXPECT_TRUE(testkit::wait_until([&] { return !exec_->held_receiver_alive(); }));
    EXPECT_TRUE(client_gone_logged());
    TearDown();
    restart();
  }
}

TEST_F(GatewayTest, StopEndsAcceptingWhileARequestFinishes) {
  start({{{}, {events::text_delta{"a", 0}}, /*hold_open=*/true}});
  http_response open_reply;
  // The client waits on its own thread, since its chat is held open.
  std::thread client([&] { open_reply = post_chat(chat_body); });
  ASSERT_TRUE(testkit::wait_until([&] { return exec_->held_receiver_alive(); }));
  server_->stop();  // closes the listener on its strand, soon after
  // Once the listener is closed, a new request throws instead of returning; the 2-second limit
  // bounds each try.
  EXPECT_TRUE(testkit::wait_until([&] {
    try {
      http_request(port_, "GET", "/v1/models", {}, {}, std::chrono::seconds(2));
      return false;
    } catch (const std::exception&) {
      return true;
    }
  }));
  exec_->release_held();  // the open request still gets its answer
  client.join();
  // Released after one delta and no done, the attempt ended early after text, so the answer is 502
  // interrupted.
  EXPECT_EQ(open_reply.status, 502);
  EXPECT_NE(open_reply.body.find("\"code\":\"interrupted\""), std::string::npos);
}

TEST_F(GatewayTest, StopClosesIdleKeepAliveConnectionsAndDrains) {
  start({});
  asio::io_context client_ioc;
  asio::ip::tcp::socket sock(client_ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  const std::string get = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  asio::write(sock, asio::buffer(get));
  boost::beast::flat_buffer buf;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 200u);
  ASSERT_TRUE(res.keep_alive());  // the connection now waits for another request

  server_->stop();
  std::atomic<bool> drained{false};
  // wait_closed runs as a coroutine on the server's context; its completion, with or without an
  // exception, marks the drain done.
  asio::co_spawn(ioc_, server_->wait_closed(), [&](std::exception_ptr) { drained = true; });
  EXPECT_TRUE(testkit::wait_until([&] { return drained.load(); }));
  boost::system::error_code ec;
  char byte;
  // The server closed the idle keep-alive connection, so the client reads end of file.
  sock.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Once wait_closed returns, the port is free: a node stopped and started
// again at once finds its gateway's port as it left it. One io thread, and
// the check runs in the same step as the wait, so nothing else the server
// posted can run in between.
TEST(GatewayStop, TheListenerIsClosedWhenTheWaitEnds) {
  asio::io_context ioc;
  auto bound = gateway_server::bind(
      ioc, {asio::ip::make_address("127.0.0.1"), 0},
      {std::make_shared<scripted_executor>(std::vector<attempt>{}),
       std::make_shared<fixed_model_list>(std::vector<served_model>{{"m", 2048}})});
  ASSERT_TRUE(bound) << display_text(bound.error());
  auto server = std::move(*bound);
  server->start();
  const auto port = server->local_endpoint().port();
  // Starts as would_block, so the check fails if the coroutine never reaches the bind.
  boost::system::error_code bind_ec = asio::error::would_block;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        server->stop();
        co_await server->wait_closed();
        asio::ip::tcp::acceptor again(ioc, asio::ip::tcp::v4());
        again.bind({asio::ip::make_address("127.0.0.1"), port}, bind_ec);
        // listen runs only after a successful bind, and either failure lands in bind_ec.
        if (!bind_ec) again.listen(asio::socket_base::max_listen_connections, bind_ec);
      },
      asio::detached);
  // Bounds the test at 10 s in case the wait never finishes.
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_FALSE(bind_ec) << bind_ec.message();
}

// Requests that different readers could take differently, and HTTP that is
// not well-formed, are answered 400 (431 for an oversized header) with the
// JSON error body, and the connection closes cleanly.
TEST_F(GatewayTest, RefusesMalformedAndAmbiguousRequests) {
  start({});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string chat_head = "POST /v1/chat/completions HTTP/1.1\r\n" + host;
  struct refusal_case {
    const char* name;
    std::string bytes;
    int status;
    const char* message_start;
  };
  // Two Host or Origin headers are refused whichever one is foreign, so no reader can pick a
  // different one. Conflicting lengths, chunked with a length, a non-hex chunk size and an HTTP/2
  // preface are not well-formed, and a header over the read limit gets 431. Only the start of each
  // message is fixed, since the parser's own text follows it.
  for (const auto& c : std::vector<refusal_case>{
           {"second_host_foreign", chat_head + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", 400,
            "the request carries more than one Host header"},
           {"first_host_foreign", "POST /v1/chat/completions HTTP/1.1\r\nHost: evil.example\r\n" + host +
                                      "Content-Length: 2\r\n\r\n{}",
            400, "the request carries more than one Host header"},
           {"two_origins", chat_head + "Origin: http://127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n", 400,
            "the request carries more than one Origin header"},
           {"header_without_colon", "GET /v1/models HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400,
            "the request is not well-formed HTTP: "},
           {"conflicting_lengths", chat_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
            "the request is not well-formed HTTP: "},
           {"chunked_and_length", chat_head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400,
            "the request is not well-formed HTTP: "},
           {"bad_chunk_size", chat_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
            "the request body is not well-formed HTTP: "},
           {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "the request is not well-formed HTTP: "},
           {"oversized_header", "GET /v1/models HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
            431, "the request header is larger than the gateway reads"},
       }) {
    SCOPED_TRACE(c.name);
    const auto got = testkit::http_exchange_raw(port_, c.bytes);
    // A clean close: the client sees neither a reset nor its own timeout, and gets exactly one
    // reply.
    EXPECT_FALSE(got.reset);
    EXPECT_FALSE(got.timed_out);
    const auto replies = got.responses();
    ASSERT_EQ(replies.size(), 1u) << got.received;
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(header(replies[0], "content-type"), "application/json");
    const auto prefix = std::string(R"({"error":{"code":"bad_request","message":")") + c.message_start;
    EXPECT_TRUE(replies[0].body.starts_with(prefix)) << replies[0].body;
    EXPECT_TRUE(replies[0].body.ends_with(R"(","retryable":false}})")) << replies[0].body;
  }
  EXPECT_TRUE(exec_->calls().empty());
}

// A client that stops reading a stream is dropped once a write has waited
// the write limit, which stops its chat.
TEST_F(GatewayTest, DropsAStreamReaderThatStopsReading) {
  gateway_limits limits;
  // A write that has waited 200 ms ends the connection.
  limits.write_timeout = std::chrono::milliseconds(200);
  // The held attempt sends nothing until the test pushes events into it.
  start({{{}, {}, /*hold_open=*/true}}, {{"m", 2048}}, limits);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  send_chat(s, stream_body);
  ASSERT_TRUE(testkit::wait_until([&] { return exec_->held_receiver_alive(); }));
  // Far more than the socket buffers of both ends hold; the client reads
  // none of it.
  for (std::uint32_t i = 0; i < 64; ++i) exec_->push_held(events::text_delta{std::string(1 << 20, 'x'), i});
  // Dropping the stalled reader must stop its chat.
  EXPECT_TRUE(testkit::wait_until([&] { return !exec_->held_receiver_alive(); }));
}

// Stopping waits for busy connections only as long as the stop grace.
TEST_F(GatewayTest, StopClosesBusyConnectionsWhenTheGraceEnds) {
  gateway_limits limits;
  // A 100 ms grace. The held attempt is never released, so only the grace ends the busy
  // connection, and its client gets no answer.
  limits.stop_grace = std::chrono::milliseconds(100);
  start({{{}, {}, /*hold_open=*/true}}, {{"m", 2048}}, limits);
  std::thread client([&] {
    EXPECT_THROW(post_chat(chat_body), std::exception);  // closed without an answer
  });
  ASSERT_TRUE(testkit::wait_until([&] { return exec_->held_receiver_alive(); }));
  server_->stop();
  std::atomic<bool> drained{false};
  asio::co_spawn(ioc_, server_->wait_closed(), [&](std::exception_ptr) { drained = true; });
  EXPECT_TRUE(testkit::wait_until([&] { return drained.load(); }));
  // Closing the busy connection also stopped its executor.
  EXPECT_FALSE(exec_->held_receiver_alive());
  client.join();
}

// Past the connection cap, the connection that has waited longest for a
// request makes room; when every connection is busy, the newcomer is
// closed at once.
TEST_F(GatewayTest, CapsOpenConnectionsClosingTheLongestIdleFirst) {
  gateway_limits limits;
  // At most three open connections.
  limits.max_connections = 3;
  limits.header_timeout = std::chrono::minutes(10);  // only the cap closes idle connections here
  start({{{}, {}, /*hold_open=*/true}}, {{"m", 2048}}, limits);
  const std::string get = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  asio::io_context io;
  auto ask_models = [&](asio::ip::tcp::socket& s) {
    asio::write(s, asio::buffer(get));
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(s, buf, res);
    return res.result_int();
  };
  // The first waits for a request from the start; the others are served
  // once after it connected, so they have waited less.
  std::vector<asio::ip::tcp::socket> idle;
  // idle[0] connects and sends nothing, while idle[1] and idle[2] get one answer each and then
  // wait, filling the cap before the fourth arrives.
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port_});
    if (i > 0) {
      ASSERT_EQ(ask_models(idle.back()), 200u);
    }
  }
  EXPECT_EQ(http_request(port_, "GET", "/v1/models").status, 200);  // a fourth makes room
  char byte;
  // Starts as would_block, so if the 20 s run ends with no read completing, the eof check fails.
  boost::system::error_code ec = asio::error::would_block;
  idle[0].async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& e, std::size_t) { ec = e; });
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(ec, asio::error::eof);
  io.restart();
  // The other idle connections stay open and are still served.
  EXPECT_EQ(ask_models(idle[2]), 200u);

  // One busy connection and the idle ones closed: a newcomer at the cap
  // finds no room.
  limits.max_connections = 1;
  TearDown();
  restart();
  start({{{}, {}, /*hold_open=*/true}}, {{"m", 2048}}, limits);
  std::thread busy([&] {
    try {
      post_chat(chat_body);  // answered or cut off when the stop comes
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(testkit::wait_until([&] { return exec_->held_receiver_alive(); }));
  // The newcomer's connection is closed at once with no bytes sent; timed_out being false shows it
  // was not kept waiting.
  const auto refused = testkit::http_exchange_raw(port_, get);
  EXPECT_TRUE(refused.received.empty());
  EXPECT_FALSE(refused.timed_out);
  server_->stop();  // closes the busy one when the grace ends
  // Releasing the hold ends the attempt in case the grace has not yet closed the connection.
  exec_->release_held();
  busy.join();
}

// A client that stalls inside its body is still connected: it is answered
// when the body limit ends the wait, before the connection closes.
TEST_F(GatewayTest, AnswersABodyThatDoesNotComeInTime) {
  gateway_limits limits;
  limits.body_timeout = std::chrono::milliseconds(200);
  start({}, {{"m", 2048}}, limits);
  // Content-Length announces 100 bytes but only 8 are sent, so the body never completes.
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 100\r\n\r\n{\"model\"";
  const auto got = testkit::http_exchange_raw(port_, head, false, std::chrono::seconds(20));
  EXPECT_FALSE(got.timed_out);
  EXPECT_FALSE(got.reset);
  const auto replies = got.responses();
  ASSERT_EQ(replies.size(), 1u) << got.received;
  EXPECT_EQ(replies[0].status, 400);
  EXPECT_EQ(header(replies[0], "content-type"), "text/plain; charset=utf-8");
  // The reply is plain text, like the body-size refusal, not the JSON error body.
  EXPECT_EQ(replies[0].body, "Failed to buffer the request body: Connection timed out");
  EXPECT_TRUE(exec_->calls().empty());
}

// A connection whose client has sent a header and is slow with the body
// holds no request the gateway answers yet: past the cap it makes room like
// an idle one, so such clients cannot keep the others out until their body
// limit ends.
TEST_F(GatewayTest, SlowBodiesMakeRoomPastTheCap) {
  gateway_limits limits;
  limits.max_connections = 2;
  limits.body_timeout = std::chrono::minutes(10);  // only the cap closes them here
  start({}, {{"m", 2048}}, limits);
  // Only one of the 100 announced body bytes is sent, so each request waits on its body.
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 100\r\n\r\n{";
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back(io);
    slow.back().connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(slow.back(), asio::buffer(head));
  }
  // A newcomer is answered, and one slow body is closed to make room for it.
  // (Which one depends on when the gateway read each header, which the test
  // does not see.)
  std::array<char, 2> bytes{};
  std::array<boost::system::error_code, 2> ends{};
  int closed = 0;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    // Each read completes only when its connection closes, recording how it closed and counting
    // it.
    slow[i].async_read_some(asio::buffer(&bytes[i], 1), [&, i](const boost::system::error_code& e, std::size_t) {
      ends[i] = e;
      ++closed;
    });
  }
  EXPECT_EQ(http_request(port_, "GET", "/v1/models").status, 200);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs the client's context until one slow connection closes or 20 s pass.
  while (closed == 0 && io.run_one_until(limit) > 0) {
  }
  ASSERT_EQ(closed, 1);
  const auto& end = ends[0] ? ends[0] : ends[1];
  // The server may end the connection normally or with a reset.
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

// A client that sends nothing, or dribbles a header, holds its connection
// no longer than the header limit.
TEST_F(GatewayTest, ClosesAConnectionWhoseHeaderDoesNotComeInTime) {
  gateway_limits limits;
  limits.header_timeout = std::chrono::milliseconds(200);
  start({}, {{"m", 2048}}, limits);
  // An empty send and a header cut off mid-name. Each connection must close with nothing written
  // back, well before the client's 20 s.
  for (const std::string bytes : {"", "GET /v1/models HTTP/1.1\r\nHo"}) {
    SCOPED_TRACE(bytes);
    const auto got = testkit::http_exchange_raw(port_, bytes, false, std::chrono::seconds(20));
    EXPECT_FALSE(got.timed_out);
    EXPECT_TRUE(got.received.empty());
  }
}

TEST(GatewayBind, RefusesNonLoopbackAddresses) {
  asio::io_context ioc;
  // bind refuses any address that is not loopback, IPv4 and IPv6 alike, with a message naming the
  // address.
  auto got = gateway_server::bind(ioc, {asio::ip::make_address("192.168.1.20"), 11435}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(display_text(got.error()),
            "refusing to bind non-loopback address 192.168.1.20; the gateway is 127.0.0.1-only");
  auto v6 = gateway_server::bind(ioc, {asio::ip::make_address("fe80::1"), 11435}, {});
  ASSERT_FALSE(v6);
  EXPECT_EQ(display_text(v6.error()), "refusing to bind non-loopback address fe80::1; the gateway is 127.0.0.1-only");
}

TEST(GatewayBind, ReportsABusyPortAsIo) {
  asio::io_context ioc;
  // taken holds the port, so binding it again fails and is reported with the io code.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto got = gateway_server::bind(ioc, taken.local_endpoint(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, errc::io);
  EXPECT_TRUE(display_text(got.error()).starts_with("gateway io error: "));
}

}  // namespace
}  // namespace cvn::gateway
