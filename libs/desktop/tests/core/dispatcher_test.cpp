/*
 * Tests the dispatcher, which turns a command name and an argument payload into a call on a
 * registered body and sends the answer to a callback. The harness takes the program's full command
 * table, clears every body, installs test bodies for some commands, and builds the dispatcher on a
 * two-thread runtime. Those bodies record their decoded arguments, return fixed values, refuse,
 * throw or answer after a delay. call turns the callback into a future so each test can wait for
 * the one answer, then checks name matching, argument errors, JSON output order, failure texts and
 * concurrent calls.
 */
#include "cvn/desktop/core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <set>

#include "cvn/desktop/chat/chat_command.hpp"
#include "cvn/desktop/core/desktop_runtime.hpp"
#include "cvn/desktop/hosting/hosting.hpp"
#include "cvn/desktop/membership/census.hpp"
#include "cvn/desktop/models/model_library.hpp"
#include "cvn/desktop/program/program_bodies.hpp"
#include "cvn/desktop/settings/conversation_commands.hpp"
#include "cvn/desktop/settings/settings_commands.hpp"
#include "cvn/desktop/status/resource_sample.hpp"
#include "cvn/desktop/status/status_report.hpp"

namespace cvn::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Wraps a finished result as a coroutine that completes without suspending.
asio::awaitable<body_result> ready(body_result r) { co_return r; }

// Posting to its own executor suspends the coroutine first, so the exception comes from a body
// that has already started running.
asio::awaitable<body_result> throw_after_suspending() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<body_result> echo_later(std::string message) {
  // The delay depends on message length (for example "m5" waits 2 ms and "m100" waits 4 ms), so
  // concurrent calls finish in a different order from the one they were sent in.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(message.size() % 7));
  co_await t.async_wait(asio::use_awaitable);
  co_return json{{"echo", message}};
}

// What the bodies received, as JSON, per call.
struct recorder {
  std::mutex mutex;
  std::vector<json> calls;
  // Returning JSON null makes each recorded command answer ok("null").
  body_result note(json args) {
    std::lock_guard l(mutex);
    calls.push_back(args);
    return json(nullptr);
  }
};

struct dispatcher_harness {
  desktop_runtime runtime{2};
  recorder rec;
  std::unique_ptr<dispatcher> d;

  dispatcher_harness() {
    // The program's table with every body replaced: the ones below, and none
    // for the rest.
    command_table b = program_commands();
    // Commands left without a body still count as handled names but answer that they are not
    // available.
    for (auto& c : b) c.clear_body();
    auto set = [&b](const auto& sig, auto body) { EXPECT_TRUE(set_command_body(b, sig, std::move(body))); };
    set(commands::set_hosting, [this](command_context, bool on) { return ready(rec.note({{"on", on}})); });
    set(commands::send_chat, [this](command_context, std::string message, std::optional<std::uint32_t> max_tokens,
                         std::optional<double> temperature) {
      // Absent optional arguments are recorded as explicit nulls, so tests can tell absent from
      // given.
      json a = {{"message", message}, {"maxTokens", nullptr}, {"temperature", nullptr}};
      if (max_tokens) a["maxTokens"] = *max_tokens;
      if (temperature) a["temperature"] = *temperature;
      return ready(rec.note(a));
    });
    set(commands::request_model, [this](command_context, json payload) { return ready(rec.note({{"payload", payload}})); });
    set(commands::set_cloud_key, [this](command_context, std::string p, std::string k) {
      return ready(rec.note({{"provider", p}, {"key", k}}));
    });
    set(commands::get_status, [](command_context) {
      json inner = json::object();
      inner["z"] = 1;
      inner["y"] = std::nan("");
      json out = json::object();
      out["b"] = inner;
      out["a"] = json::array({json{{"d", 1}, {"c", 2}}});
      out["C"] = "text";
      return ready(out);
    });
    set(commands::census, [](command_context) -> asio::awaitable<body_result> { throw std::logic_error("not even started"); });
    set(commands::resource_sample, [](command_context) { return throw_after_suspending(); });
    set(commands::assistant_turn, [](command_context, std::string message) { return echo_later(std::move(message)); });
    set(commands::set_tracker, [](command_context, std::string) { return ready(unexpected(std::string("refused as is"))); });
    // The bodies get an empty command context, which is enough because none of them uses it.
    d = std::make_unique<dispatcher>(command_context{}, std::move(b), runtime.executor());
  }

  // The answer, or nothing when the name was not handled.
  std::optional<command_answer> call(const std::string& name, command_args args = std::string("{}")) {
    auto p = std::make_shared<std::promise<command_answer>>();
    auto f = p->get_future();
    if (!d->dispatch(name, std::move(args), [p](command_answer a) { p->set_value(std::move(a)); })) {
      return std::nullopt;
    }
    // A missing answer becomes an exception after 60 seconds instead of a hung test.
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
};

command_answer fail(std::string text) { return {false, std::move(text)}; }
command_answer ok(std::string text) { return {true, std::move(text)}; }

TEST(Dispatcher, HandlesExactlyTheTwentySevenNames) {
  dispatcher_harness h;
  const auto names = command_names(program_commands());
  // The 27 names must all be distinct, so no command is registered twice.
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 27u);
  for (auto name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(h.call(std::string(name), std::string("{}")));
  }
  // Names must match exactly: different case, a trailing space, a prefix or an empty name are all
  // unknown.
  for (const char* name : {"Get_Status", "get_status ", "get_statu", "", "GET_STATUS"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.call(name));
  }
  EXPECT_EQ(command_not_found_text("Get_Status"), "Command Get_Status not found");
}

TEST(Dispatcher, RefusesBadArgumentsBeforeTheBody) {
  struct refusal {
    const char* name;
    std::string command;
    command_args args;
    std::string want;
  };
  // Every refusal text starts with the argument name and the command, followed by the decoder's
  // message.
  const std::string hosting = "invalid args `on` for command `set_hosting`: ";
  const std::string tokens = "invalid args `maxTokens` for command `send_chat`: ";
  const std::vector<refusal> cases = {
      {"bytes_payload", "set_hosting", bytes_payload{},
       hosting + "command set_hosting expected a value for key on but the IPC call used a bytes payload"},
      {"missing_key", "set_hosting", std::string("{}"), hosting + "command set_hosting missing required key on"},
      {"not_an_object", "set_hosting", std::string("[true]"), hosting + "command set_hosting missing required key on"},
      {"malformed_json", "set_hosting", std::string("{\"on\":"), hosting + "command set_hosting missing required key on"},
      {"null_flag", "set_hosting", std::string(R"({"on":null})"), hosting + "invalid type: null, expected a boolean"},
      {"string_true", "set_hosting", std::string(R"({"on":"true"})"),
       hosting + "invalid type: string \"true\", expected a boolean"},
      {"number_one", "set_hosting", std::string(R"({"on":1})"), hosting + "invalid type: integer `1`, expected a boolean"},
      {"case_variant_key", "set_hosting", std::string(R"({"On":true})"),
       hosting + "command set_hosting missing required key on"},
      {"tokens_over_u32", "send_chat", std::string(R"({"message":"m","maxTokens":4294967296})"),
       tokens + "invalid value: integer `4294967296`, expected u32"},
      {"tokens_negative", "send_chat", std::string(R"({"message":"m","maxTokens":-1})"),
       tokens + "invalid value: integer `-1`, expected u32"},
      {"tokens_fraction", "send_chat", std::string(R"({"message":"m","maxTokens":256.5})"),
       tokens + "invalid type: floating point `256.5`, expected u32"},
      {"tokens_text", "send_chat", std::string(R"({"message":"m","maxTokens":"256"})"),
       tokens + "invalid type: string \"256\", expected u32"},
      {"temperature_text", "send_chat", std::string(R"({"message":"m","temperature":"hot"})"),
       "invalid args `temperature` for command `send_chat`: invalid type: string \"hot\", expected f64"},
      {"first_bad_only", "send_chat", std::string(R"({"maxTokens":"x"})"),
       "invalid args `message` for command `send_chat`: command send_chat missing required key message"},
      {"first_of_two_keys", "set_cloud_key", std::string(R"({"key":5})"),
       "invalid args `provider` for command `set_cloud_key`: command set_cloud_key missing required key provider"},
      {"payload_missing", "request_model", std::string("{}"),
       "invalid args `payload` for command `request_model`: command request_model missing required key payload"},
  };
  dispatcher_harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call(c.command, c.args), fail(c.want));
  }
  // No body ran for any refused call, so decoding happens entirely before the body.
  EXPECT_TRUE(h.rec.calls.empty());
}

TEST(Dispatcher, PassesDecodedArgumentsOn) {
  struct accepted {
    const char* name;
    std::string command;
    std::string args;
    json want;
  };
  const std::vector<accepted> cases = {
      {"only_message", "send_chat", R"({"message":"hi"})",
       {{"message", "hi"}, {"maxTokens", nullptr}, {"temperature", nullptr}}},
      {"nulls_are_absent", "send_chat", R"({"message":"hi","maxTokens":null,"temperature":null})",
       {{"message", "hi"}, {"maxTokens", nullptr}, {"temperature", nullptr}}},
      {"largest_u32", "send_chat", R"({"message":"","maxTokens":4294967295,"temperature":1})",
       {{"message", ""}, {"maxTokens", 4294967295u}, {"temperature", 1.0}}},
      {"extra_keys_ignored", "set_hosting", R"({"on":false,"off":true})", {{"on", false}}},
      {"payload_null", "request_model", R"({"payload":null})", {{"payload", nullptr}}},
      {"payload_any", "request_model", R"({"payload":[1,{"b":2}]})", {{"payload", json::array({1, {{"b", 2}}})}}},
  };
  dispatcher_harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.rec.calls.clear();
    ASSERT_EQ(h.call(c.command, c.args), ok("null"));
    ASSERT_EQ(h.rec.calls.size(), 1u);
    EXPECT_EQ(h.rec.calls[0], c.want);
    // An integer temperature such as 1 arrives as a double and comes back as a float JSON number.
    if (c.command == "send_chat" && c.want["temperature"].is_number()) {
      EXPECT_TRUE(h.rec.calls[0]["temperature"].is_number_float());
    }
  }
}

TEST(Dispatcher, CommandsWithoutArgumentsTakeAnything) {
  dispatcher_harness h;
  // The NaN set by the body is written as null, and members are sorted by byte order at every
  // depth, so "C" comes before "a".
  const std::string want = R"({"C":"text","a":[{"c":2,"d":1}],"b":{"y":null,"z":1}})";
  for (command_args args : {command_args(std::string()), command_args(std::string("{}")),
                            command_args(std::string(R"({"extra":1})")), command_args(bytes_payload{})}) {
    EXPECT_EQ(h.call("get_status", args), ok(want));  // members sorted at every depth
  }
}

TEST(Dispatcher, EveryCallIsAnsweredOnce) {
  dispatcher_harness h;
  // A body that returns an error string is answered as a failure carrying that text unchanged.
  EXPECT_EQ(h.call("set_tracker", std::string(R"({"url":"x"})")), fail("refused as is"));
  EXPECT_EQ(h.call("lookup_peers"), fail("the lookup_peers command is not available in this build"));
  // A body that throws, before or after suspending, is answered with a generic failure naming the
  // command, not the exception text.
  EXPECT_EQ(h.call("census"), fail("the census command failed unexpectedly"));
  EXPECT_EQ(h.call("resource_sample"), fail("the resource_sample command failed unexpectedly"));
}

TEST(Dispatcher, ConcurrentCallsGetTheirOwnAnswers) {
  dispatcher_harness h;
  constexpr int calls = 200;
  std::vector<std::promise<command_answer>> answers(calls);
  std::vector<std::thread> callers;
  // Four threads share the 200 calls, thread t taking every index i with i % 4 == t, and each
  // callback fills only the promise for its own index.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < calls; i += 4) {
        json args = {{"message", "m" + std::to_string(i)}};
        ASSERT_TRUE(h.d->dispatch("assistant_turn", args.dump(),
                                  [&answers, i](command_answer a) { answers[i].set_value(std::move(a)); }));
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int i = 0; i < calls; ++i) {
    auto f = answers[i].get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    // Each answer must echo its own message, so answers are never given to the wrong caller even
    // though they finish out of order.
    EXPECT_EQ(f.get(), ok(R"({"echo":"m)" + std::to_string(i) + "\"}"));
  }
}

}  // namespace
}  // namespace cvn::desktop
