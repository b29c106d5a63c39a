/*
 * Tests local_gateway_transport against a scripted HTTP server on loopback. The transport must
 * send one POST with an exact JSON body and return the content of the first choice's message. Bad
 * statuses, malformed envelopes, oversized bodies and slow replies must each map to a
 * transport_error kind, and proxy environment variables must be ignored. Each test builds a fresh
 * transport on the fixture's thread pool and runs its send coroutine to the end.
 */
#include "cvn/desktop/assistant/assistant_transport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::desktop::assistant {
namespace {

using testkit::recorded_request;
using testkit::scripted_http_server;
using testkit::scripted_reply;

// Builds a minimal chat-completion envelope with one choice. The content may be any JSON value, so
// a case can pass null.
std::string completion(const nlohmann::json& content) {
  const nlohmann::json message = {{"role", "assistant"}, {"content", content}};
  return nlohmann::json{{"id", "x"}, {"choices", {{{"index", 0}, {"message", message}}}}}.dump();
}

class AssistantTransport : public ::testing::Test {
 protected:
  std::shared_ptr<local_gateway_transport> transport_to(const scripted_http_server& server) {
    auto t = local_gateway_transport::create(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), "tiny-profile", pool_);
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  result<std::string, transport_error> send(const std::shared_ptr<local_gateway_transport>& t, assistant_request r) {
    // Blocks until the send awaitable finishes and returns its result.
    return testkit::run_to_end(t->send(std::move(r)));
  }
  // The response cap of 65536 bytes is what the oversized case measures against. The timeout
  // defaults to ten seconds, and the slow test lowers it.
  static assistant_request request(std::uint64_t timeout_ms = 10'000) {
    assistant_request r;
    r.body = R"({"turn":{"text":"hi"}})";
    r.timeout_ms = timeout_ms;
    r.max_response_bytes = 65536;
    r.max_tokens = 256;
    return r;
  }

  asio::thread_pool pool_{2};
};

TEST_F(AssistantTransport, PostsOneChatCompletionAndReturnsItsContent) {
  scripted_http_server gateway(
      [](const recorded_request&) { return scripted_reply{200, {}, completion("the answer")}; });
  auto t = transport_to(gateway);
  auto got = send(t, request());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "the answer");

  const auto sent = gateway.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Without a system prompt of its own the request carries the built-in one.
  const std::string system = nlohmann::json(builtin_system_prompt).dump();
  // Members appear in sorted key order. The user message's content is the request body embedded as
  // a JSON string, and stream is false.
  const std::string want = R"({"max_tokens":256,"messages":[{"content":)" + system +
                           R"(,"role":"system"},{"content":"{\"turn\":{\"text\":\"hi\"}}","role":"user"}],)"
                           R"("model":"tiny-profile","stream":false})";
  EXPECT_EQ(sent.body, want);
}

TEST_F(AssistantTransport, Failures) {
  struct failure_case {
    const char* name;
    scripted_reply reply;
    transport_error::kind want;
    std::string text_prefix;  // failed: how the description begins
  };
  // A completion of about a million bytes, far over the 65536-byte cap.
  const std::string big = completion(std::string(1'000'000, 'x'));
  // An empty text_prefix matches any description. A missing choices array and a null content both
  // report "no content". A non-JSON body reports failed with only the envelope prefix.
  for (const auto& c : std::vector<failure_case>{
           {"status_503", {503, {}, "busy"}, transport_error::kind::bad_status, ""},
           {"no_choices", {200, {}, R"({"id":"x"})"}, transport_error::kind::failed, "gateway envelope: no content"},
           {"content_not_text", {200, {}, completion(nullptr)}, transport_error::kind::failed,
            "gateway envelope: no content"},
           {"not_json", {200, {}, "<html>"}, transport_error::kind::failed, "gateway envelope: "},
           {"over_the_cap", {200, {}, big}, transport_error::kind::response_too_large, ""},
       }) {
    SCOPED_TRACE(c.name);
    scripted_http_server gateway([&](const recorded_request&) { return c.reply; });
    auto got = send(transport_to(gateway), request());
    ASSERT_FALSE(got);
    const auto& e = got.error();
    EXPECT_EQ(e.what, c.want);
    EXPECT_TRUE(e.text.starts_with(c.text_prefix)) << e.text;
    // The status is set only for bad_status and is 0 for every other kind.
    EXPECT_EQ(e.status, c.want == transport_error::kind::bad_status ? 503 : 0);
    // Reading stops at the cap instead of taking the whole body.
    EXPECT_EQ(e.bytes_read > 65536 && e.bytes_read < big.size(), c.want == transport_error::kind::response_too_large);
  }
}

TEST_F(AssistantTransport, TimeLimitBeforeTheAnswerIsATimeout) {
  // The reply is held for 3000 ms, well past the 100 ms limit given below.
  scripted_http_server slow([](const recorded_request&) {
    scripted_reply r{200, {}, completion("late")};
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });
  auto got = send(transport_to(slow), request(100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what, transport_error::kind::timeout);
}

TEST_F(AssistantTransport, NeverGoesThroughAProxy) {
  scripted_http_server proxy([](const recorded_request&) { return scripted_reply{502, {}, "proxy"}; });
  scripted_http_server gateway([](const recorded_request&) { return scripted_reply{200, {}, completion("direct")}; });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The variables are cleared right after the send, before any assertion that could return early
  // and leave them set for later tests.
  auto got = send(transport_to(gateway), request());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "direct");
  // Zero requests at the proxy shows the transport never contacted it.
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace
}  // namespace cvn::desktop::assistant
