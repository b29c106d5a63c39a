/*
 * Exercises the cloud executor, which sends a chat request as a JSON POST to a chat completions
 * endpoint and turns the provider's server-sent event stream into executor events. Each case
 * starts a scripted local HTTP server or a raw socket provider, builds an executor through the
 * fixture with a chosen base URL, key and timeout, and drives execute and the stream's next on one
 * io_context until the call ends. Checks cover the request body and address, the mapping of HTTP
 * statuses and transport failures to retryable or fatal errors, streams that end early, and
 * closing the connection when a stream is dropped.
 */
#include "cvn/node/cloud_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <limits>

#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::node {
namespace {

namespace ev = gateway::events;
using gateway::executor_error;
using testkit::recorded_request;
using testkit::scripted_http_server;
using testkit::scripted_reply;
using namespace std::chrono_literals;

// profile_id, top_k, seed and deadline_ms do not appear in the body built from this request; the
// user message holds a UTF-8 é and quotes to exercise escaping.
gateway::execution_request sample_request() {
  gateway::execution_request r;
  r.request_id = "rid";
  r.profile_id = "cvn1:not-the-hosted-one";
  r.messages = {{"system", "be brief"}, {"user", "h\xC3\xA9 \"q\""}};
  r.temperature = 0.7f;
  r.top_p = 1.0f;
  r.top_k = 40;
  r.seed = 5;
  r.max_tokens = 64;
  r.deadline_ms = 1000;
  return r;
}

TEST(CloudRequest, BodyAndAddress) {
  // Keys come out sorted with content before role, the float 0.7 widened to double prints as
  // 0.699999988079071, and the model name comes from the argument rather than profile_id.
  EXPECT_EQ(cloud_request_body(sample_request(), "deepseek-chat"),
            R"({"max_tokens":64,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"h)"
            "\xC3\xA9"
            R"( \"q\"","role":"user"}],"model":"deepseek-chat","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,"top_p":1.0})");
  auto nan = sample_request();
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  nan.top_p = std::numeric_limits<float>::infinity();
  // Non-finite sampling values are written as JSON null.
  EXPECT_NE(cloud_request_body(nan, "m").find(R"("temperature":null,"top_p":null})"), std::string::npos);

  struct url_case {
    std::optional<std::string> base;
    cloud_provider provider;
    std::string url;
  };
  // With no base URL each provider has its own default; a given base loses its trailing slashes
  // before /chat/completions is appended.
  for (const auto& c : std::vector<url_case>{
           {std::nullopt, cloud_provider::deepseek, "https://api.deepseek.com/v1/chat/completions"},
           {std::nullopt, cloud_provider::openrouter, "https://openrouter.ai/api/v1/chat/completions"},
           {"http://127.0.0.1:9/v1///", cloud_provider::deepseek, "http://127.0.0.1:9/v1/chat/completions"},
       }) {
    cloud_executor_config cfg;
    cfg.base_url = c.base;
    cfg.provider = c.provider;
    EXPECT_EQ(cloud_chat_url(cfg), c.url);
  }
}

// What one execute call gave: the error, or the events of the stream.
struct outcome {
  std::optional<executor_error> error;
  std::vector<gateway::executor_event> events;
  // Set both when execute fails and when the stream runs out, so run_until can stop on it.
  bool ended = false;
};

class CloudExecutorTest : public ::testing::Test {
 protected:
  std::shared_ptr<cloud_executor> make(std::string base, std::string key = "sk-test-key",
                                       std::chrono::milliseconds timeout = 10s) {
    // Hosts under provider.example get a resolver that finds nothing, so the name fails without
    // any lookup.
    if (base.find("provider.example") != std::string::npos)
      return make_with(std::move(base), std::move(key), timeout, std::make_shared<no_addresses>());
    // The system resolver only (the test names are localhost and literals):
    // tests never reach a public DoH service.
    return make_with(std::move(base), std::move(key), timeout,
                     std::make_shared<dns::doh_resolver>(dns::doh_settings{"", true}));
  }

  // A resolver that knows no name, so no lookup leaves the machine.
  struct no_addresses final : dns::name_resolver {
    result<std::vector<dns::ip_address>, dns::errc> resolve(std::string_view) override {
      return unexpected(dns::errc::no_addresses);
    }
  };

  std::shared_ptr<cloud_executor> make_with(std::string base, std::string key, std::chrono::milliseconds timeout,
                                            std::shared_ptr<dns::name_resolver> resolver) {
    cloud_executor_config cfg;
    cfg.model = "deepseek-chat";
    cfg.api_key = std::move(key);
    cfg.base_url = std::move(base);
    cfg.timeout = timeout;
    // Only the resolver is set on the builder; create takes the config, the builder and the
    // fixture's pool.
    cloud_client_builder builder;
    builder.name_resolver(std::move(resolver));
    auto got = cloud_executor::create(std::move(cfg), builder, pool_);
    EXPECT_TRUE(got);
    return *got;
  }

  outcome run(gateway::executor& ex, gateway::execution_request req = sample_request()) {
    outcome out;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          auto got = co_await ex.execute(std::move(req));
          if (!got) {
            out.error = got.error();
            out.ended = true;
            co_return;
          }
          while (auto e = co_await got->next()) out.events.push_back(std::move(*e));
          out.ended = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    EXPECT_TRUE(testkit::run_until(ioc_, [&] { return out.ended; }));
    return out;
  }

  asio::io_context ioc_;
  asio::thread_pool pool_{2};
};

// Two content deltas, the second with finish_reason stop, a usage chunk with empty choices, and
// the [DONE] marker.
const std::string provider_stream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\" there\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n"
    "data: [DONE]\n\n";

TEST_F(CloudExecutorTest, StreamsTheProvidersAnswer) {
  scripted_http_server provider([](const recorded_request&) {
    return scripted_reply{200, {{"Content-Type", "text/event-stream"}}, provider_stream};
  });
  auto ex = make(provider.base_url() + "/v1//");
  auto got = run(*ex);
  ASSERT_FALSE(got.error);
  // Four events: two text deltas, usage, then done; the stop reason from the second chunk is
  // reported in the final done event, after usage.
  ASSERT_EQ(got.events.size(), 4u);
  EXPECT_EQ(std::get<ev::text_delta>(got.events[0]).text, "Hi");
  EXPECT_EQ(std::get<ev::text_delta>(got.events[1]).text, " there");
  EXPECT_EQ(std::get<ev::usage>(got.events[2]).prompt_tokens, 9u);
  EXPECT_EQ(std::get<ev::usage>(got.events[2]).completion_tokens, 2u);
  EXPECT_EQ(std::get<ev::done>(got.events[3]).reason, gateway::finish_reason::stop);

  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The base's trailing slashes are dropped: /v1// becomes /v1/chat/completions.
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, cloud_request_body(sample_request(), "deepseek-chat"));
}

TEST_F(CloudExecutorTest, ResolvesNamesThroughItsResolver) {
  scripted_http_server provider([](const recorded_request&) { return scripted_reply{200, {}, provider_stream}; });
  // A host name rather than a literal, so the address comes from the resolver the fixture
  // installed.
  auto ex = make("http://localhost:" + std::to_string(provider.port()) + "/v1");
  auto got = run(*ex);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.events.size(), 4u);
}

TEST_F(CloudExecutorTest, MapsStatusesToErrors) {
  struct status_case {
    int status;
    executor_error::kind kind;
    std::string message;
  };
  // 429 and 5xx are retryable with no message; other statuses, a redirect included, are fatal with
  // cloud_http_ and the code, even though the reply carries a Location header.
  for (const auto& c : std::vector<status_case>{{429, executor_error::kind::retryable, ""},
                                                {503, executor_error::kind::retryable, ""},
                                                {500, executor_error::kind::retryable, ""},
                                                {400, executor_error::kind::fatal, "cloud_http_400"},
                                                {401, executor_error::kind::fatal, "cloud_http_401"},
                                                {302, executor_error::kind::fatal, "cloud_http_302"}}) {
    SCOPED_TRACE(c.status);
    // A fresh server per case, capturing the case by reference.
    scripted_http_server provider([&](const recorded_request&) {
      return scripted_reply{c.status, {{"Location", "http://127.0.0.1:1/"}}, "{\"error\":\"no\"}"};
    });
    auto got = run(*make(provider.base_url()));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->what, c.kind);
    EXPECT_EQ(got.error->message, c.message);
    EXPECT_FALSE(got.error->peer_hint);
  }
}

TEST_F(CloudExecutorTest, ClassifiesTransportFailures) {
  // The last field delays the reply by 3 s, beyond the 300 ms limit of the timeout case.
  scripted_http_server slow([](const recorded_request&) { return scripted_reply{200, {}, provider_stream, 3s}; });
  struct transport_case {
    const char* name;
    std::string base;
    std::string key;
    std::chrono::milliseconds timeout;
    std::string message;
  };
  // refused uses a free port with nothing listening, unknown_name goes through the no_addresses
  // resolver, and a key holding a line feed is refused as a transport error; every case is fatal.
  for (const auto& c : std::vector<transport_case>{
           {"refused", "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()), "k", 10s,
            "cloud_transport: connect"},
           {"unknown_name", "http://provider.example/v1", "k", 10s, "cloud_transport: connect"},
           {"timeout", slow.base_url(), "k", 300ms, "cloud_transport: timeout"},
           {"not_a_url", "not a url", "k", 10s, "cloud_transport: transport"},
           {"key_with_line_feed", slow.base_url(), "k\nX-Injected: 1", 10s, "cloud_transport: transport"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = run(*make(c.base, c.key, c.timeout));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->what, executor_error::kind::fatal);
    EXPECT_EQ(got.error->message, c.message);
  }
}

TEST_F(CloudExecutorTest, BodyWithoutDoneEndsInAnError) {
  scripted_http_server provider([](const recorded_request&) {
    return scripted_reply{200, {}, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"};
  });
  auto got = run(*make(provider.base_url()));
  ASSERT_FALSE(got.error);
  // The delta arrives, then an error event instead of done because the body ended without [DONE];
  // execute itself succeeded.
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(std::get<ev::text_delta>(got.events[0]).text, "Hi");
  const auto& e = std::get<ev::error>(got.events[1]);
  EXPECT_EQ(e.code, "cloud_stream_ended");
  EXPECT_FALSE(e.retryable);
}

// A provider that streams one chunk every 20 ms for as long as the client
// reads, and notes when the client has gone.
class endless_provider {
 public:
  // Port 0 lets the system choose; port() reads the chosen one back from the acceptor.
  endless_provider() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends the write loop after at most one more 20 ms sleep, so join can return.
  ~endless_provider() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool client_gone() const { return client_gone_; }

 private:
  // Serves one connection: reads until the blank line ending the request head, sends a chunked 200
  // header, then writes the same chunk every 20 ms until stopped or a write fails.
  void serve() {
    asio::ip::tcp::socket s(ioc_);
    acceptor_.accept(s);
    std::string head;
    char buf[4096];
    boost::system::error_code ec;
    while (head.find("\r\n\r\n") == std::string::npos && !ec) head.append(buf, s.read_some(asio::buffer(buf), ec));
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n")), ec);
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
    char size[16];
    // Chunked framing: the event's length in hex, CRLF, the event, CRLF.
    std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    const std::string chunk = size + event + "\r\n";
    while (!stop_ && !ec) {
      asio::write(s, asio::buffer(chunk), ec);
      std::this_thread::sleep_for(20ms);
    }
    // Only a failed read or write sets this, so stopping without an error leaves it false.
    client_gone_ = static_cast<bool>(ec);
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_gone_{false};
};

TEST_F(CloudExecutorTest, StopsTheTransferWhenNobodyReads) {
  endless_provider provider;
  // The client's own time limit is far beyond the wait below.
  auto ex = make("http://127.0.0.1:" + std::to_string(provider.port()), "k", 120s);
  bool got_first = false;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await ex->execute(sample_request());
        if (!stream) co_return;
        // Reads a single event; the stream object is destroyed when the coroutine returns.
        got_first = static_cast<bool>(co_await stream->next());
      },  // the stream is dropped here, after its first event
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ASSERT_TRUE(testkit::run_until(ioc_, [&] { return got_first; }));
  // The provider's writes can fail within 10 s only if dropping the stream closed the connection,
  // since the client's 120 s limit is still far off.
  EXPECT_TRUE(testkit::wait_until([&] { return provider.client_gone(); }, 10s));
}

}  // namespace
}  // namespace cvn::node
