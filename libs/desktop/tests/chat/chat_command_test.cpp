/*
 * Exercises the desktop chat command against a scripted raw HTTP gateway and test doubles. It
 * covers the local turn's request, streaming, trimming and stored transcript, its failure texts,
 * the prompt-size budget, the speculation gate, the swarm routes and the composed tier. Each test
 * builds a chat_fixture whose setup hook fills the desktop state (hosting record, profile, preset,
 * history, engines) and runs send_chat_command through it. The test then reads back the reply
 * JSON, the emitted chat-delta payloads and the stored chat_history. The raw server records the
 * request bodies it receives, so a test can check what was sent and also that the gateway was
 * never asked.
 */
#include "cvn/desktop/chat/chat_command.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "chat_fakes.hpp"
#include "command_fixture.hpp"
#include "cvn/desktop/chat/composed_chat.hpp"
#include "cvn/desktop/chat/local_chat_turn.hpp"
#include "cvn/desktop/core/hosting_record.hpp"
#include "cvn/types/serving_limits.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using test::raw_http_server;

// The profile the fixture selects; the local request must carry it as its model.
constexpr std::string_view chat_command_profile = "tiny:q4";

// Streaming reply with no Content-Length and Connection: close, so the body ends only when the
// server closes; events is a concatenation of SSE records from the helpers below.
std::string sse_answer(const std::string& events) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + events;
}
// One SSE record whose first choice's delta carries text; nlohmann escapes the text, so pieces
// with spaces or quotes stay valid JSON.
std::string chat_command_piece(std::string_view text) {
  return "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
// A usage record with an empty choices array, sent after the content; the command reads
// completion_tokens from it (4 in the first test).
std::string chat_command_usage(int n) { return "data: {\"choices\":[],\"usage\":{\"completion_tokens\":" + std::to_string(n) + "}}\n\n"; }
// Complete non-streaming answer whose Content-Length matches body, used for the refused-request
// cases.
std::string status_answer(std::string_view status, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Builds n alternating turns, user at even indexes, with contents m0, m1, and so on;
// transcript_of(3) is user m0, assistant m1, user m2.
std::vector<chat_turn> transcript_of(std::size_t n) {
  std::vector<chat_turn> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  return out;
}

// A desktop state that hosts `chat_command_profile`, with a gateway at `gateway` and the
// node's engine and verify engine given by the test.
struct chat_fixture : test::command_fixture {
  // Installs a hosting record pointing at gateway and selects the profile, then runs more last so
  // a test can override either, as the no-profile case does by resetting profile_id.
  explicit chat_fixture(asio::ip::tcp::endpoint gateway, const std::function<void(desktop_inner&)>& more = {})
      : command_fixture([&](desktop_inner& inner) {
          auto hosting = std::make_shared<hosting_record>();
          hosting->node.gateway_addr = gateway;
          inner.hosting = hosting;
          inner.profile_id = std::string(chat_command_profile);
          if (more) more(inner);
        }) {}

  // Takes temperature before max_tokens, while send_chat_command takes max_tokens first; the
  // result is copied out so callers get a plain json or the error text.
  result<json, std::string> send(std::string message, std::optional<double> temperature = std::nullopt,
                                 std::optional<std::uint32_t> max_tokens = std::nullopt, chat_routes routes = {}) {
    auto r = run(send_chat_command(ctx(), std::move(message), max_tokens, temperature, std::move(routes)));
    if (!r) return unexpected(r.error());
    return *r;
  }
  // Collects the delta field of each chat-delta event in emission order; these are the untrimmed
  // pieces, unlike the stored and returned content.
  std::vector<std::string> deltas() {
    std::vector<std::string> out;
    for (const auto& e : shell->emitted()) {
      if (e.name == "chat-delta") out.push_back(json::parse(e.payload)["delta"]);
    }
    return out;
  }
  // Copies the transcript under the state lock, so later turns do not change a copy already taken.
  std::vector<chat_turn> stored() { return lock()->chat_history; }
  // Filters the fixture's recorded events by their event name.
  std::vector<json> named(std::string_view name) {
    std::vector<json> out;
    for (auto& e : events())
      if (e["event"] == name) out.push_back(e);
    return out;
  }
};

// The runtime goes onto the node; a verify engine source and family context are made only when a
// bridge is given, so a null bridge leaves the family context as it was.
void set_engines(desktop_inner& inner, std::shared_ptr<runtime::inference_runtime> engine,
                 std::shared_ptr<node::verify_engine_bridge> bridge) {
  inner.hosting->node.runtime = std::move(engine);
  if (bridge) {
    auto source = std::make_shared<const node::verify_engine_source>(node::verify_engine_source{std::move(bridge)});
    inner.family_context = std::make_shared<family_context>(family_context{std::move(source)});
  }
}

// History of 20 plus the new message: the request carries 20 messages, m1 through m19 and new. The
// store drops m0 too, keeping 19 old entries plus this turn's two, hence 21. Temperature -1 is
// clamped to 0, and the streamed pieces " Hel" and "lo " join and trim to Hello.
TEST(ChatCommand, LocalTurnStreamsKeepsTwentyAndStoresTheTrimmedReply) {
  raw_http_server gw(sse_answer(chat_command_piece(" Hel") + chat_command_piece("lo ") + chat_command_usage(4) + "data: [DONE]\n\n"));
  chat_fixture f(gw.endpoint(), [](desktop_inner& inner) { inner.chat_history = transcript_of(20); });
  auto reply = f.send("new", -1.0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["content"], "Hello");
  EXPECT_EQ((*reply)["mode"], "local single");
  EXPECT_EQ((*reply)["served_by"], "local");
  EXPECT_EQ((*reply)["completion_tokens"], 4);
  EXPECT_FALSE(reply->contains("spec_engage"));  // preset "fast"
  EXPECT_EQ(f.deltas(), (std::vector<std::string>{" Hel", "lo "}));

  const auto sent = json::parse(gw.bodies().at(0));
  EXPECT_EQ(sent["model"], chat_command_profile);
  // No max_tokens was given, so the request carries the default of 256.
  EXPECT_EQ(sent["max_tokens"], 256);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["temperature"], 0.0);
  ASSERT_EQ(sent["messages"].size(), 20u);
  EXPECT_EQ(sent["messages"][0]["content"], "m1");  // the oldest entry went first
  EXPECT_EQ(sent["messages"][19]["role"], "user");

  const auto kept = f.stored();
  ASSERT_EQ(kept.size(), 21u);
  EXPECT_EQ(kept[0].content, "m1");
  EXPECT_EQ(kept[19], (chat_turn{"user", "new"}));
  EXPECT_EQ(kept[20], (chat_turn{"assistant", "Hello"}));
}

// The gateway is on this machine: a proxy named by the environment is
// never asked.
TEST(ChatCommand, LocalTurnIgnoresTheEnvironmentsProxy) {
  // Every proxy variable points at port 1 and no_proxy is cleared, so a client honouring the
  // environment would fail to connect instead of reaching the gateway.
  raw_http_server gw(sse_answer(chat_command_piece("direct")));
  chat_fixture f(gw.endpoint());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto reply = f.send("hi");
  // The variables are removed before any assertion, so a failing ASSERT, which returns early,
  // cannot leave them set for later tests.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["content"], "direct");
}

// clamp_chat_temperature maps nullopt and negatives to 0 and caps at 2. The value 0.7 comes out as
// 0.699999988079071, showing that it passes through a float before being written as a double. The
// body's keys appear in sorted order.
TEST(ChatCommand, RequestBodyClampsAndWidensTheTemperature) {
  struct row {
    std::optional<double> given;
    std::string written;
  };
  for (const row& r : std::vector<row>{{std::nullopt, "0.0"},
                                       {-1.0, "0.0"},
                                       {3.5, "2.0"},
                                       {0.7, "0.699999988079071"},
                                       {2.0, "2.0"}}) {
    local_turn_inputs in;
    in.profile_id = "p";
    in.messages = {{"user", "hi"}};
    in.max_tokens = 7;
    in.temperature = clamp_chat_temperature(r.given);
    EXPECT_EQ(local_chat_request_body(in),
              R"({"max_tokens":7,"messages":[{"content":"hi","role":"user"}],"model":"p","stream":true,"temperature":)" +
                  r.written + "}");
  }
}

TEST(ChatCommand, GatewayErrorsAndFailures) {
  // A 300-character detail makes the body longer than the 200 characters the failure text quotes.
  const std::string long_body = json{{"detail", std::string(300, 'x')}}.dump();
  struct row {
    const char* name;
    std::string answer;
    // The command's failure text (with "{url}" for the request's address),
    // or the "local error" reply's error object.
    std::optional<std::string> failure;
    json error;
    std::size_t stored;  // transcript entries afterwards: the user's message after a "local error"
    bool spec_engage;    // the reply carries the gate's object
  };
  // Two cases become a local error reply that keeps the user's message; the other three fail the
  // command and keep nothing. The text body oops is not JSON and is quoted as null. The last case
  // promises 4096 bytes and closes after one record, so reading the body fails.
  const std::vector<row> rows = {
      {"refused_with_code",
       status_answer("400 Bad Request", R"({"error":{"code":"model_not_found","message":"no such model"}})"), {},
       json{{"code", "model_not_found"}, {"message", "no such model"}}, 1, false},
      {"error_chunk_mid_stream",
       sse_answer(chat_command_piece("dropped") + R"(data: {"error":{"code":"engine_failed","message":"boom"}})" "\n\n" +
                  chat_command_piece("never")),
       {}, json{{"code", "engine_failed"}, {"message", "boom"}}, 1, true},
      {"refused_without_error_body", status_answer("503 Service Unavailable", long_body),
       "gateway answered " + long_body.substr(0, 200) + " without an error body", nullptr, 0, false},
      {"refused_with_text_body", status_answer("500 Internal Server Error", "oops"),
       "gateway answered null without an error body", nullptr, 0, false},
      {"stream_breaks_off",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 4096\r\n\r\n" + chat_command_piece("a"),
       "request or response body error for url ({url})", nullptr, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_http_server gw(r.answer);
    // With the balanced preset and temperature 0.5 the gate leaves a note; spec_engage records
    // whether the reply carries it: present after a mid-stream error, absent when the request is
    // refused.
    chat_fixture f(gw.endpoint(), [](desktop_inner& inner) { inner.preset = execution_preset::balanced; });
    auto reply = f.send("hi", 0.5);
    const std::string url = "http://" + gateway_address_text(gw.endpoint()) + "/v1/chat/completions";
    if (r.failure) {
      ASSERT_FALSE(reply);
      std::string want = *r.failure;
      // Substitutes the actual request URL for the five-character {url} placeholder.
      if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
      EXPECT_EQ(reply.error(), want);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["mode"], "local error");
      EXPECT_EQ((*reply)["served_by"], "local");
      EXPECT_EQ((*reply)["content"], "");
      EXPECT_EQ((*reply)["error"], r.error);
      EXPECT_EQ(reply->contains("spec_engage"), r.spec_engage);
      // Each local error also records exactly one warn-level chat.local.error event carrying the
      // error's code.
      const auto warned = f.named("chat.local.error");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["level"], "warn");
      EXPECT_EQ(warned[0]["code"], r.error["code"]);
    }
    const auto kept = f.stored();
    ASSERT_EQ(kept.size(), r.stored);
    if (r.stored) {
      EXPECT_EQ(kept[0], (chat_turn{"user", "hi"}));
    }
  }
}

// What a turn sends stays within the prompt the gateway takes: the oldest
// entries are left out of the request, never out of the stored transcript;
// a message that does not fit alone is neither sent nor kept.
TEST(ChatCommand, SendsWhatFitsThePromptAndRefusesAMessageTooLongAlone) {
  raw_http_server gw(sse_answer(chat_command_piece("ok")));
  // Twenty entries of 4,000 bytes each, entry i filled with the letter 'a' + i, so a sent entry's
  // letter tells which one it was.
  const auto long_history = [](desktop_inner& inner) {
    for (int i = 0; i < 20; ++i) {
      inner.chat_history.push_back({i % 2 ? "assistant" : "user", std::string(4000, static_cast<char>('a' + i))});
    }
  };
  chat_fixture f(gw.endpoint(), long_history);
  auto reply = f.send("short");
  ASSERT_TRUE(reply) << reply.error();
  const auto sent = json::parse(gw.bodies().at(0))["messages"];
  // The message and 8 entries of 4,000 bytes: a ninth would pass 32,768
  // bytes of prompt.
  ASSERT_EQ(sent.size(), 9u);
  // The first sent entry is index 12: entries 12 to 19 are the eight newest.
  EXPECT_EQ(sent[0]["content"], std::string(4000, 'a' + 12));
  EXPECT_EQ(sent[8]["content"], "short");
  // The store keeps 21 entries as in the first test, even though the request left twelve entries
  // out.
  EXPECT_EQ(f.stored().size(), 21u);

  const auto before = f.stored();
  // A message of max_prompt_bytes alone exceeds the limit once it is framed as a prompt. The
  // command refuses before any request, so the gateway still holds one body and the transcript is
  // unchanged.
  auto too_long = f.send(std::string(max_prompt_bytes, 'z'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("message too long to send: as a prompt it is ")) << too_long.error();
  EXPECT_EQ(gw.bodies().size(), 1u);
  EXPECT_EQ(f.stored(), before);
}

TEST(ChatCommand, RefusesWithoutHostingOrProfileAndWhenTheGatewayIsGone) {
  // No hosting record at all: the command refuses with hosting is off and leaves the three-entry
  // transcript untouched.
  test::command_fixture off([](desktop_inner& inner) {
    inner.profile_id = "p";
    inner.chat_history = transcript_of(3);
  });
  auto r = off.run(send_chat_command(off.ctx(), "hi", std::nullopt, std::nullopt, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hosting is off");
  EXPECT_EQ(off.lock()->chat_history.size(), 3u);

  // The server is destroyed at the end of the block, leaving an endpoint nothing listens on.
  asio::ip::tcp::endpoint gone;
  {
    raw_http_server closed("");
    gone = closed.endpoint();
  }
  chat_fixture no_profile(gone, [](desktop_inner& inner) { inner.profile_id.reset(); });
  // The gateway here is unreachable, yet the error names the missing profile, so the profile check
  // comes before any connection attempt.
  EXPECT_EQ(no_profile.send("hi").error(), "no profile selected");

  chat_fixture unreachable(gone);
  // Connecting fails with the client's send error naming the full URL, and nothing is stored, not
  // even the user's message.
  EXPECT_EQ(unreachable.send("hi").error(),
            "error sending request for url (http://" + gateway_address_text(gone) + "/v1/chat/completions)");
  EXPECT_TRUE(unreachable.stored().empty());
  // IPv6 addresses are bracketed before the port.
  EXPECT_EQ(gateway_address_text({asio::ip::make_address("::1"), 11435}), "[::1]:11435");
}

// decide_spec_gate takes the preset, temperature, whether a verify source exists and whether the
// composed tier is unlocked. In these rows only balanced with greedy temperature, a source and
// unlock is eligible. Fast gives neither a reason nor eligibility, and not_local holds exactly
// when the preset is not fast.
TEST(ChatCommand, SpecGateTable) {
  struct row {
    execution_preset preset;
    float temperature;
    bool source;
    bool unlock;
    std::optional<std::string> reason;
    bool eligible;
  };
  using enum execution_preset;
  const std::vector<row> rows = {
      {fast, 0.0F, true, true, {}, false},
      {balanced, 0.7F, false, false, "temperature_not_greedy", false},
      {deep, 0.0F, false, true, "capi_seam_unavailable", false},
      {deep, 0.0F, true, false, "prediction_insufficient_evidence", false},
      {balanced, 0.0F, true, true, {}, true},
  };
  for (const row& r : rows) {
    const spec_gate g = decide_spec_gate(r.preset, r.temperature, r.source, r.unlock);
    EXPECT_EQ(g.composed_eligible, r.eligible);
    EXPECT_EQ(g.not_local, r.preset != fast);
    EXPECT_EQ(g.gate.has_value(), r.reason.has_value());
    if (r.reason) {
      EXPECT_EQ(engage_note_json(*g.gate), (json{{"engaged", false}, {"reason", *r.reason}}));
    }
  }

  // Through the command: the gate's reason lands on the local reply.
  raw_http_server gw(sse_answer(chat_command_piece("ok")));
  // Deep preset with no family context gives capi_seam_unavailable, and the local reply carries
  // that note.
  chat_fixture f(gw.endpoint(), [](desktop_inner& inner) { inner.preset = execution_preset::deep; });
  auto reply = f.send("hi", 0.0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["spec_engage"], (json{{"engaged", false}, {"reason", "capi_seam_unavailable"}}));
}

// The swarm route's turns through test doubles: a local gateway that answers
// when the other routes do not, and routes that record what they are handed.
struct swarm_route_rig {
  // One gateway is shared by all four scenarios, so its recorded bodies accumulate across them;
  // the first scenario expects it untouched and must run first.
  raw_http_server gw{sse_answer(chat_command_piece("local answer"))};

  // Records the order of route calls and the last argument each route was handed, shared with the
  // route lambdas through a shared_ptr.
  struct calls {
    std::vector<std::string> order;
    std::optional<lease_turn> lease;
    std::optional<swarm_turn> swarm;
    std::optional<cross_check_request> check;
  };

  // A node that hosts and serves peers for the profile `id`.
  static auto serving(std::optional<std::string> id) {
    // Balanced preset, an idle serving executor, the served profile id and a two-entry transcript,
    // so a swarm turn carries three messages.
    return [id](desktop_inner& inner) {
      inner.preset = execution_preset::balanced;
      inner.hosting->serving_executor = std::make_shared<test::idle_executor>();
      inner.hosting->serving_profile_id = id;
      inner.chat_history = transcript_of(2);
    };
  }
  static chat_reply reply_of(std::string content,
                             std::optional<std::string> served_profile = std::nullopt) {
    chat_reply r;
    r.content = std::move(content);
    r.served_profile = std::move(served_profile);
    return r;
  }
  // Routes that record their calls in `c` and answer with the replies given.
  static chat_routes routes_for(std::shared_ptr<calls> c, std::optional<chat_reply> swarm_reply,
                                std::optional<chat_reply> other_reply) {
    chat_routes r;
    r.earn_lease = [c](lease_turn req) -> asio::awaitable<std::optional<std::string>> {
      c->order.push_back("lease");
      c->lease = std::move(req);
      co_return "lease-token";
    };
    r.swarm_chat = [c, swarm_reply](swarm_turn t) -> asio::awaitable<std::optional<chat_reply>> {
      c->order.push_back("swarm");
      c->swarm = std::move(t);
      co_return swarm_reply;
    };
    r.cross_family_chat = [c, other_reply](cross_family_turn) -> asio::awaitable<std::optional<chat_reply>> {
      c->order.push_back("cross_family");
      co_return other_reply;
    };
    r.cross_check_chat = [c](cross_check_request req) -> asio::awaitable<chat_reply> {
      c->order.push_back("cross_check");
      c->check = req;
      req.reply.cross_check = cross_check_note{false, "seen", {}, {}, std::nullopt, {}};
      co_return req.reply;
    };
    return r;
  }

  // Peers answer on the swarm route after a lease; the reply is cross-checked
  // and stored.
  void swarm_answers_and_is_cross_checked() {
    auto c = std::make_shared<calls>();
    chat_fixture f(gw.endpoint(), serving(std::string(chat_command_profile)));
    // Temperature 3.5 reaches the swarm clamped to 2.0, and max_tokens 9 arrives unchanged. The
    // peers' answer names other:7b, which the cross-check receives as the answering profile beside
    // this node's served profile.
    auto reply = f.send("hi", 3.5, 9, routes_for(c, reply_of("from peers", "other:7b"), std::nullopt));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(c->order, (std::vector<std::string>{"lease", "swarm", "cross_check"}));
    EXPECT_EQ(c->lease->gateway_addr, gateway_address_text(gw.endpoint()));
    EXPECT_EQ(c->lease->hub, "https://hub.example");
    EXPECT_EQ(c->lease->blocking, &f.runtime.blocking());
    EXPECT_EQ(c->swarm->lease, "lease-token");
    EXPECT_EQ(c->swarm->max_tokens, 9u);
    EXPECT_EQ(c->swarm->temperature, 2.0F);
    EXPECT_EQ(c->swarm->messages.size(), 3u);
    EXPECT_EQ((*reply)["served_by"], "swarm");
    EXPECT_EQ((*reply)["spec_engage"], (json{{"engaged", false}, {"reason", "turn_not_local"}}));
    EXPECT_EQ((*reply)["cross_check"]["reason"], "seen");
    EXPECT_EQ(c->check->served_profile, std::string(chat_command_profile));
    EXPECT_EQ(c->check->answering_profile, "other:7b");
    EXPECT_EQ(f.stored().back(), (chat_turn{"assistant", "from peers"}));
    // No local request was made when peers answered.
    EXPECT_TRUE(gw.bodies().empty());
  }

  // Cross-family answers with empty content: the user's message alone is
  // stored; the cross-check is off.
  void cross_family_answers_empty_with_the_cross_check_off() {
    auto c = std::make_shared<calls>();
    chat_fixture f(gw.endpoint(), [&](desktop_inner& inner) {
      serving(std::string(chat_command_profile))(inner);
      inner.allow_cross_check = false;
    });
    // The empty cross-family reply adds no assistant turn: two old entries plus hi gives 3 stored.
    // With allow_cross_check false the cross-check route is never called.
    auto reply = f.send("hi", 0.0, std::nullopt, routes_for(c, std::nullopt, reply_of("")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(c->order, (std::vector<std::string>{"lease", "swarm", "cross_family"}));
    EXPECT_EQ(f.stored().size(), 3u);
    EXPECT_EQ(f.stored().back(), (chat_turn{"user", "hi"}));
  }

  // Neither answers: the local turn does, and the cross-check is told this
  // node's served chat_command_profile.
  void neither_answers_and_the_local_turn_does() {
    auto c = std::make_shared<calls>();
    chat_fixture f(gw.endpoint(), serving(std::string(chat_command_profile)));
    // Both routes return nothing, so the local gateway answers, and the cross-check still runs on
    // that local reply.
    auto reply = f.send("hi", 0.0, std::nullopt, routes_for(c, std::nullopt, std::nullopt));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["content"], "local answer");
    EXPECT_EQ(c->order, (std::vector<std::string>{"lease", "swarm", "cross_family", "cross_check"}));
    EXPECT_EQ(c->check->served_profile, std::string(chat_command_profile));
  }

  // Serving another profile, or none: the swarm route is skipped and the
  // local turn answers.
  void another_or_no_served_profile_skips_the_swarm() {
    // With the served profile different or absent, neither lease nor swarm is attempted; only the
    // cross-check is called.
    for (auto setup : {serving(std::string("another:1b")), serving(std::nullopt)}) {
      auto c = std::make_shared<calls>();
      chat_fixture f(gw.endpoint(), setup);
      auto reply = f.send("hi", 0.0, std::nullopt, routes_for(c, reply_of("peers"), std::nullopt));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["content"], "local answer");
      EXPECT_EQ(c->order, (std::vector<std::string>{"cross_check"}));
    }
  }
};

// The swarm route through test doubles: what it is handed, what the turn
// stores, and when it is skipped.
TEST(ChatCommand, SwarmRouteAndCrossCheck) {
  // One rig keeps the gateway alive across the scenarios, which run in this order; a fatal failure
  // in one stops the test.
  swarm_route_rig r;
  ASSERT_NO_FATAL_FAILURE(r.swarm_answers_and_is_cross_checked());
  ASSERT_NO_FATAL_FAILURE(r.cross_family_answers_empty_with_the_cross_check_off());
  ASSERT_NO_FATAL_FAILURE(r.neither_answers_and_the_local_turn_does());
  ASSERT_NO_FATAL_FAILURE(r.another_or_no_served_profile_skips_the_swarm());
}

// The composed tier on a scripted engine and verify engine.
struct composed_case {
  // Drafts from a scripted model; its asked list records each draft size requested.
  std::shared_ptr<test::drafting_runtime> engine =
      std::make_shared<test::drafting_runtime>(test::model_script{});
  std::shared_ptr<test::scripted_bridge> bridge;
  // window is the verify window the bridge discloses.
  explicit composed_case(std::uint32_t window = 4)
      : bridge(std::make_shared<test::scripted_bridge>(test::model_script{}, window)) {}
  std::function<void(desktop_inner&)> setup() {
    // Captures this, so the composed_case must be alive whenever the hook runs. The hook unlocks
    // the composed tier on the balanced preset and installs both engines.
    return [this](desktop_inner& inner) {
      inner.preset = execution_preset::balanced;
      inner.composed_unlock = true;
      set_engines(inner, engine, bridge);
    };
  }
};

TEST(ComposedTier, AnswersGreedyTurnsInWindowsAndStoresTheTurn) {
  raw_http_server gw(sse_answer(chat_command_piece("local")));
  struct row {
    std::uint32_t disclosed;
    std::optional<std::uint32_t> max_tokens;
    std::vector<std::uint32_t> first_asks;
  };
  // In these rows a disclosed window of 0 or 1 still leads to drafts of 1, and 32 leads to drafts
  // of 8. A window of 8 with max_tokens 5 asks once for 5 and returns Paris.
  for (const row& r : std::vector<row>{{0, {}, {1, 1}}, {1, {}, {1, 1}}, {32, {}, {8, 8}}, {8, 5, {5}}}) {
    SCOPED_TRACE(r.disclosed);
    composed_case c(r.disclosed);
    chat_fixture f(gw.endpoint(), c.setup());
    auto reply = f.send("capital?", 0.0, r.max_tokens);
    ASSERT_TRUE(reply) << reply.error();
    // Without a limit the whole scripted answer comes back; completion_tokens equals its size, one
    // token per byte of the script.
    const std::string want = r.max_tokens ? std::string("Paris") : test::model_script{}.answer;
    EXPECT_EQ((*reply)["content"], want);
    EXPECT_EQ((*reply)["mode"], composed_mode_text);
    EXPECT_FALSE(reply->contains("served_by"));
    EXPECT_EQ((*reply)["completion_tokens"], want.size());
    // The composed tier emits its answer as a single delta.
    EXPECT_EQ(f.deltas(), std::vector<std::string>{want});
    std::vector<std::uint32_t> asks;
    {
      // asked is read under the engine's own mutex.
      std::lock_guard l(c.engine->mutex);
      asks = c.engine->asked;
    }
    ASSERT_GE(asks.size(), r.first_asks.size());
    EXPECT_EQ(std::vector<std::uint32_t>(asks.begin(), asks.begin() + static_cast<long>(r.first_asks.size())),
              r.first_asks);
    EXPECT_EQ((*reply)["spec_engage"]["engaged"], true);
    EXPECT_EQ((*reply)["spec_engage"]["reason"], "measurement_unlocked");
    // rounds equals the number of windows the bridge verified; the spec.engage event records its
    // fields as strings.
    EXPECT_EQ((*reply)["spec_engage"]["rounds"], c.bridge->windows.size());
    const auto engaged = f.named("spec.engage");
    ASSERT_EQ(engaged.size(), 1u);
    EXPECT_EQ(engaged[0]["engaged"], "true");
    EXPECT_EQ(engaged[0]["tokens"], std::to_string(want.size()));
    EXPECT_EQ(f.stored(), (std::vector<chat_turn>{{"user", "capital?"}, {"assistant", want}}));
    // A composed answer never asks the local gateway.
    EXPECT_TRUE(gw.bodies().empty());
  }
}

TEST(ComposedTier, VerdictsShapeTheRun) {
  raw_http_server gw(sse_answer(chat_command_piece("local")));
  // Accepting nothing but giving a next token adds exactly that token; a
  // verdict without a next token ends the run after its accepted tokens.
  composed_case c(4);
  // The first verdict accepts no draft and supplies P. The second accepts two drafted tokens with
  // no next token, which ends the run at Par after two rounds, each committed.
  c.bridge->verdicts = {node::window_verdict{0, std::uint32_t{'P'}}, node::window_verdict{2, std::nullopt}};
  chat_fixture f(gw.endpoint(), c.setup());
  auto reply = f.send("capital?", 0.0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["content"], "Par");
  EXPECT_EQ((*reply)["spec_engage"]["rounds"], 2);
  EXPECT_EQ(c.bridge->commits, 2u);
}

TEST(ComposedTier, FailuresRecordWhyAndTheLocalTurnAnswers) {
  raw_http_server gw(sse_answer(chat_command_piece("local")));
  struct row {
    const char* name;
    std::function<void(composed_case&)> arrange;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> detail;
    std::vector<std::string> before;  // events recorded before "spec.engage"
  };
  // Every row fails before a first token: draft or verify failing at round 0, a limit of 0, blank
  // detokenized text, or a tokenizer failure or empty result. Each falls back to the local gateway
  // and records spec.engage as false; only the draft and verify failures record an event before
  // it.
  const std::vector<row> rows = {
      {"draft_fails_first", [](composed_case& c) { c.engine->propose_fails_at = 0; }, {}, {},
       {"chat.composed.draft_failed"}},
      {"verify_fails_first", [](composed_case& c) { c.bridge->fails_at = 0; }, {}, {},
       {"chat.composed.verify_failed"}},
      {"max_tokens_zero", [](composed_case&) {}, 0, {}, {}},
      {"blank_text", [](composed_case& c) { c.engine->detokenized = " \n\t"; }, {}, "empty_reply", {}},
      {"detokenize_fails",
       [](composed_case& c) { c.engine->detokenize_error = runtime::runtime_error::http("engine gone"); }, {},
       "detokenize: ", {}},
      {"tokenize_empty", [](composed_case& c) { c.engine->tokenize_empty = true; }, {}, "unrenderable_conversation",
       {}},
      {"tokenize_fails",
       [](composed_case& c) { c.engine->tokenize_error = runtime::runtime_error::http("engine gone"); }, {},
       "tokenize: ", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    composed_case c(4);
    r.arrange(c);
    chat_fixture f(gw.endpoint(), c.setup());
    auto reply = f.send("capital?", 0.0, r.max_tokens);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["content"], "local");
    EXPECT_EQ((*reply)["spec_engage"], (json{{"engaged", false}, {"reason", "composed_failed_before_first_token"}}));
    std::vector<std::string> names;
    for (const auto& e : f.events()) names.push_back(e["event"]);
    std::vector<std::string> want = r.before;
    want.push_back("spec.engage");
    EXPECT_EQ(names, want);
    const auto engaged = f.named("spec.engage").at(0);
    EXPECT_EQ(engaged["engaged"], "false");
    // The detail is compared by prefix, since the tokenize and detokenize details go on past the
    // given text.
    if (r.detail) {
      EXPECT_TRUE(engaged["detail"].get<std::string>().starts_with(*r.detail)) << engaged.dump();
    } else {
      EXPECT_FALSE(engaged.contains("detail"));
    }
    // The failed composed attempt emitted no deltas; only the local piece was streamed.
    EXPECT_EQ(f.deltas(), std::vector<std::string>{"local"});
  }

  // A draft failure after a first round keeps what was produced.
  composed_case later(4);
  // Drafting fails only on the second round, after the first produced tokens, so the composed
  // reply stands with Paris instead of falling back.
  later.engine->propose_fails_at = 1;
  chat_fixture f(gw.endpoint(), later.setup());
  auto reply = f.send("capital?", 0.0);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["content"], "Paris");
  EXPECT_EQ((*reply)["mode"], composed_mode_text);
}

}  // namespace
}  // namespace cvn::desktop
