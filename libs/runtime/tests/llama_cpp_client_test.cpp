/*
 * Tests the HTTP client for a llama.cpp engine against scripted_server, a local server whose reply
 * each test computes from the recorded request. Clients come from new_sidecar_client with bearer
 * token tok. run() drives each awaitable to its end, and drain() pulls stream items until the
 * stream reports its end. The checks cover what the client sends (targets, the Authorization
 * header, JSON bodies whose keys appear in sorted order) and how it turns answers, HTTP failures
 * and timeouts into runtime_error values and measured throughput.
 */
#include "cvn/runtime/llama_cpp_client.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/run_until.hpp"
#include "scripted_server.hpp"

namespace cvn::runtime {
namespace {

using test::recorded_request;
using test::reply;
using test::scripted_server;
using test::sse_reply;

template <class T>
T run(asio::awaitable<T> a) {
  // Runs the awaitable to completion synchronously, so tests read the result directly.
  return testkit::run_to_end(std::move(a));
}

// Defaults to a 10-second timeout and no vocabulary; a failed build throws with the error text,
// which stops the test at once.
std::shared_ptr<inference_runtime> client_for(const std::string& base_url,
                                              std::chrono::nanoseconds timeout = std::chrono::seconds(10),
                                              std::shared_ptr<const token_vocabulary> vocab = nullptr) {
  sidecar_client_config c;
  c.base_url = base_url;
  c.bearer_token = "tok";
  c.timeout = timeout;
  c.vocabulary = std::move(vocab);
  auto client = new_sidecar_client(std::move(c));
  if (!client) throw std::runtime_error(display_text(client.error()));
  return *client;
}

// Drains a stream into its items.
std::vector<stream_item> drain(std::unique_ptr<decode_stream> s) {
  // The stream moves into the coroutine's parameter, so the coroutine frame owns it; the loop ends
  // at the first empty result from next().
  return run([](std::unique_ptr<decode_stream> stream) -> asio::awaitable<std::vector<stream_item>> {
    std::vector<stream_item> out;
    while (auto item = co_await stream->next()) out.push_back(std::move(*item));
    co_return out;
  }(std::move(s)));
}

// One SSE event with text t and the given id as its logprobs content, closed by the blank line
// that ends an event.
std::string client_token_event(std::uint32_t id) {
  return "data: {\"choices\":[{\"text\":\"t\",\"logprobs\":{\"content\":[{\"id\":" + std::to_string(id) +
         "}]}}]}\n\n";
}

TEST(LlamaCppClient, DescribesAnUnpinnedEngineAndRefusesAnUnusableAddress) {
  // A fresh client reports the adapter name and version, a build hash of 64 zeros, and zero
  // throughput.
  auto d = client_for("http://127.0.0.1:1")->descriptor();
  EXPECT_EQ(d.name, "llama.cpp");
  EXPECT_EQ(d.version, "adapter-http-v1");
  EXPECT_EQ(d.build_hash, std::string(64, '0'));
  EXPECT_EQ(client_for("http://127.0.0.1:1")->throughput(), measured_throughput{});

  // An https scheme, user info in the authority, and a port above 65535 each fail the client
  // build.
  for (const char* url : {"https://127.0.0.1:1", "http://user@127.0.0.1:1", "http://127.0.0.1:99999"}) {
    SCOPED_TRACE(url);
    sidecar_client_config c;
    c.base_url = url;
    auto got = new_sidecar_client(c);
    ASSERT_FALSE(got);
    EXPECT_TRUE(display_text(got.error()).starts_with("http transport failure: client build failed: "));
  }
}

TEST(LlamaCppClient, SendsTrimmedUrlsTokenAndSortedBodies) {
  scripted_server server([](const recorded_request& r) -> std::optional<std::string> {
    if (r.target == "/tokenize") return reply(200, R"({"tokens":[5,6]})");
    return reply(200, R"({"content":"hi"})");
  });
  // Trailing slashes on the base URL are trimmed, so the first request still targets /tokenize.
  auto client = client_for(server.base_url() + "//");
  EXPECT_EQ(run(client->tokenize("hi")).value(), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(run(client->detokenize({})).value(), "hi");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/tokenize");
  EXPECT_EQ(reqs[0].authorization, "Bearer tok");
  EXPECT_EQ(reqs[0].body, R"({"content":"hi"})");
  // An empty token list is sent as an empty JSON array.
  EXPECT_EQ(reqs[1].body, R"({"tokens":[]})");
}

TEST(LlamaCppClient, LoadCountsOnlySuccessfulHandles) {
  int calls = 0;
  scripted_server server([&](const recorded_request&) -> std::optional<std::string> {
    return ++calls == 2 ? reply(503, R"({"error":{"code":"loading","message":"m"}})") : reply(200, R"({"data":[]})");
  });
  auto client = client_for(server.base_url());
  // An empty profile id is refused before any request is sent.
  auto empty = run(client->load(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(display_text(empty.error()), "invalid profile id: ");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(run(client->load("p")).value().handle, 1u);
  // The second request gets 503 with code loading; the next success gets handle 2, so the refused
  // load used up no handle.
  auto refused = run(client->load("p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().code, "loading");
  auto second = run(client->load("p"));
  EXPECT_EQ(second.value().handle, 2u);
  EXPECT_EQ(second.value().profile_id, "p");
}

TEST(LlamaCppClient, MapsErrorAnswers) {
  struct row {
    const char* name;
    std::string body;
    std::string code;
    std::size_t message_chars;
  };
  // The error code comes from an error object's code or from a string error; a numeric code or a
  // non-JSON body gives unknown. The text is the whole body unless that is long, and a
  // 1000-character body is cut to 300.
  const row rows[] = {
      {"object_code", R"({"error":{"code":"x","message":"m"}})", "x", 0},
      {"string_error", R"({"error":"busy"})", "busy", 0},
      {"numeric_code", R"({"error":{"code":401}})", "unknown", 0},
      {"not_json", "oops", "unknown", 0},
      {"long_body", std::string(1000, 'e'), "unknown", 300},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_server server([&](const recorded_request&) -> std::optional<std::string> { return reply(500, r.body); });
    auto got = run(client_for(server.base_url())->tokenize("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, errc::api);
    EXPECT_EQ(got.error().status, 500);
    EXPECT_EQ(got.error().code, r.code);
    EXPECT_EQ(got.error().text.size(), r.message_chars ? r.message_chars : r.body.size());
  }
  // A 200 answer without tokens is a malformed response that names the target and the missing
  // field.
  scripted_server bad_record([](const recorded_request&) -> std::optional<std::string> { return reply(200, "{}"); });
  auto malformed = run(client_for(bad_record.base_url())->tokenize("x"));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(display_text(malformed.error()).starts_with("malformed runtime response: /tokenize: missing field `tokens`"))
      << display_text(malformed.error());
}

TEST(LlamaCppClient, ReportsTransportFailuresAndTimeouts) {
  // A freshly found free port with nothing listening, so the connection is refused and classed as
  // an http error.
  const auto closed = testkit::free_tcp_port();
  auto refused = run(client_for("http://127.0.0.1:" + std::to_string(closed))->tokenize("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, errc::http);

  scripted_server silent([](const recorded_request&) -> std::optional<std::string> { return std::nullopt; });
  // The server never answers; after 300 ms the error is a timeout whose number is at least 300.
  auto late = run(client_for(silent.base_url(), std::chrono::milliseconds(300))->tokenize("x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, errc::timeout);
  EXPECT_GE(late.error().number, 300u);
}

TEST(LlamaCppClient, PrefillHashesIdsAndMeasuresFromUsage) {
  struct row {
    const char* name;
    std::string answer;
    bool measured;
  };
  // With no usage in the answer, the prefill rate is still measured; with prompt_tokens 0 it stays
  // zero.
  const row rows[] = {
      {"without_usage", R"({"choices":[{"text":"x"}]})", true},
      {"usage_zero", R"({"choices":[{"text":"x"}],"usage":{"prompt_tokens":0}})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_server server([&](const recorded_request&) -> std::optional<std::string> { return reply(200, r.answer); });
    auto client = client_for(server.base_url());
    auto span = run(client->prefill({}, {1, 2, 3}));
    ASSERT_TRUE(span) << display_text(span.error());
    // python3: hashlib.sha256(struct.pack('<3I', 1, 2, 3)).hexdigest()
    EXPECT_EQ(*span, (prefix_span{"4636993d3e1da4e9d6b8f87b79e8f7c6d018580d52661950eabc3845c5897a4d", 0, 3}));
    EXPECT_EQ(client->throughput().prefill_tokens_per_ms > 0.0, r.measured);
    // Prefill requests one token without streaming, with the ids as the prompt.
    EXPECT_EQ(server.requests().at(0).body, R"({"max_tokens":1,"prompt":[1,2,3],"stream":false})");
  }
  // An empty span is refused before any connection, so the dead address is never dialled.
  auto empty = run(client_for("http://127.0.0.1:1")->prefill({}, {}));
  EXPECT_EQ(empty.error(), runtime_error::malformed("prefill of empty token span"));
}

TEST(LlamaCppClient, DecodeStepFallsBackToTokenizingTheText) {
  struct row {
    const char* name;
    std::string completion;
    std::optional<std::uint32_t> want;
    std::string error;
  };
  // When the completion carries no token ids, the client tokenizes its text and takes the first
  // id: "abc" gives [7,8,9] and so 7. Empty text and no choices are malformed answers.
  const row rows[] = {
      {"first_of_three_ids", R"({"choices":[{"text":"abc"}]})", 7u, ""},
      {"empty_text", R"({"choices":[{"text":""}]})", std::nullopt, "completions response produced empty text"},
      {"no_choices", R"({"choices":[]})", std::nullopt, "completions response had no choices"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_server server([&](const recorded_request& q) -> std::optional<std::string> {
      if (q.target == "/tokenize") return reply(200, R"({"tokens":[7,8,9]})");
      return reply(200, r.completion);
    });
    auto got = run(client_for(server.base_url())->decode_step({}, {1}, engine_sampling{}));
    if (r.want) {
      EXPECT_EQ(got.value(), *r.want);
    } else {
      EXPECT_EQ(got.error(), runtime_error::malformed(r.error));
    }
    // The completion is the first request; default sampling is sent as temperature 0.0.
    EXPECT_EQ(server.requests().at(0).body, R"({"max_tokens":1,"prompt":[1],"stream":false,"temperature":0.0})");
  }
  auto empty = run(client_for("http://127.0.0.1:1")->decode_step({}, {}, engine_sampling{}));
  EXPECT_EQ(empty.error(), runtime_error::malformed("decode_step with empty prefix; prefill first"));
}

// Zero steps sends nothing. With four steps, the first answer's bytes map through the vocabulary
// to 5, and the second's map to the end-of-generation id 2, which ends decoding and is not
// returned, leaving [5].
TEST(LlamaCppClient, DecodeStepsStopsAtEndOfGenerationAndSendsNothingForZero) {
  auto vocab = std::make_shared<token_vocabulary>();
  vocab->eos_token_id = 2;
  vocab->token_ids["a"] = 5;
  vocab->token_ids["</s>"] = 2;
  int step = 0;
  scripted_server server([&](const recorded_request&) -> std::optional<std::string> {
    const char* bytes = ++step == 1 ? "[97]" : "[60,47,115,62]";
    return reply(200, std::string(R"({"choices":[{"text":"x","logprobs":{"content":[{"bytes":)") + bytes + "}]}}]}");
  });
  auto client = client_for(server.base_url(), std::chrono::seconds(10), vocab);
  EXPECT_TRUE(run(client->decode_steps({}, {1}, 0)).value().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(run(client->decode_steps({}, {1}, 4)).value(), std::vector<std::uint32_t>{5});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second step's prompt is the prefix with the first decoded token appended.
  EXPECT_EQ(reqs[1].body, R"({"logprobs":true,"max_tokens":1,"prompt":[1,5],"stream":false,"temperature":0.0})");
}

// A 404 answer still counts as a successful cancel; only an unreachable engine fails, as an http
// error.
TEST(LlamaCppClient, CancelSucceedsOnAnyAnswer) {
  scripted_server server([](const recorded_request&) -> std::optional<std::string> {
    return reply(404, R"({"error":{"code":404}})");
  });
  EXPECT_TRUE(run(client_for(server.base_url())->cancel(task_id{7})));
  EXPECT_EQ(server.requests().at(0).body, R"({"task_id":7})");
  auto unreachable = run(client_for("http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()))->cancel(task_id{1}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, errc::http);
}

TEST(LlamaCppClientStream, YieldsTokensThenDoneAndAsksForLogprobs) {
  scripted_server server([](const recorded_request&) -> std::optional<std::string> {
    // The third event is split inside its "\r\n\r\n" across two chunks.
    return sse_reply({client_token_event(11), client_token_event(12) +
                          "data: {\"choices\":[{\"text\":\"\",\"finish_reason\":\"length\"}],"
                          "\"timings\":{\"prompt_n\":2,",
                      "\"prompt_ms\":1,\"predicted_n\":2,\"predicted_ms\":4}}\r\n", "\r\ndata: [DONE]\n\n",
                      client_token_event(13)});
  });
  auto client = client_for(server.base_url());
  // A stream with 8 as its token limit over the prompt [1,2].
  auto items = drain(client->decode_stream_events({}, {1, 2}, engine_sampling{}, 8, std::chrono::seconds(10)));
  // Two tokens and then done; the event after [DONE] is never yielded.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<stream_token>(*items[0]), (stream_token{11, "t"}));
  EXPECT_EQ(std::get<stream_token>(*items[1]), (stream_token{12, "t"}));
  // Done carries the timings (2 prompt tokens in 1 ms, 2 predicted in 4 ms), and finish_reason
  // length maps to token_limit.
  EXPECT_EQ(std::get<stream_done>(*items[2]), (stream_done{2, 1.0, 2, 4.0, engine_stop::token_limit}));
  // 2 predicted tokens over 4 ms gives 0.5 tokens per ms.
  EXPECT_EQ(client->throughput().decode_tokens_per_ms, 0.5);
  EXPECT_EQ(server.requests().at(0).body,
            R"({"logprobs":true,"max_tokens":8,"prompt":[1,2],"stream":true,"temperature":0.0})");
}

TEST(LlamaCppClientStream, EndsOnFailuresAndEmptyInputs) {
  scripted_server server([](const recorded_request& r) -> std::optional<std::string> {
    if (r.body.find("\"prompt\":[9]") != std::string::npos) return reply(429, R"({"error":"busy"})");
    if (r.body.find("\"prompt\":[8]") != std::string::npos) {
      return sse_reply({client_token_event(3), R"(data: {"error":{"code":500,"message":"x"}})" "\n\n", client_token_event(4)});
    }
    if (r.body.find("\"prompt\":[6]") != std::string::npos) {
      return sse_reply({client_token_event(3),
                        R"(data: {"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})"
                        "\n\n"});
    }
    return sse_reply({client_token_event(3), client_token_event(4)});  // ends without [DONE] or timings
  });
  auto client = client_for(server.base_url());
  auto s = [&](std::vector<std::uint32_t> prompt, std::uint32_t max) {
    return drain(client->decode_stream_events({}, std::move(prompt), engine_sampling{}, max, std::chrono::seconds(10)));
  };

  // A limit of zero yields nothing, and an empty prompt yields one malformed error; neither sends
  // a request.
  EXPECT_TRUE(s({1}, 0).empty());
  auto empty = s({}, 4);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].error(), runtime_error::malformed("decode_stream_events with empty prefix; prefill first"));
  EXPECT_TRUE(server.requests().empty());

  // An HTTP 429 before any event becomes one api error carrying the status, the string code and
  // the raw body.
  auto busy = s({9}, 4);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].error(), runtime_error::api(429, "busy", R"({"error":"busy"})"));

  // An error event after one token becomes an api error with status 200 and code generation_error,
  // and the stream yields nothing more.
  auto failed = s({8}, 4);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].error(), runtime_error::api(200, "generation_error", "x"));
  EXPECT_FALSE(context_filled(failed[1].error()));
  // The engine's words when the context it shares among sequences is full.
  auto full = s({6}, 4);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_TRUE(context_filled(full[1].error())) << display_text(full[1].error());
  // The context-full error is told apart from a prompt that exceeds the context.
  EXPECT_FALSE(exceeds_context(full[1].error()));

  // A stream that simply ends yields both tokens and no error; with no timings, the rate comes
  // from wall time.
  auto cut = s({7}, 4);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[1].has_value());
  EXPECT_GT(client->throughput().decode_tokens_per_ms, 0.0);  // from the wall time

  // decode collects the same stream into ids, and it fails with an api error when an error event
  // arrives.
  auto collected = run(client->decode({}, {7}, engine_sampling{}, 4, std::chrono::seconds(10)));
  EXPECT_EQ(collected.value(), (std::vector<std::uint32_t>{3, 4}));
  auto failing = run(client->decode({}, {8}, engine_sampling{}, 4, std::chrono::seconds(10)));
  EXPECT_EQ(failing.error().kind, errc::api);
}

}  // namespace
}  // namespace cvn::runtime
