/*
 * Tests run_assistant_turn, a function that takes an assistant_state and one input (a user turn, a
 * gateway response or a late response) and returns the next state together with a list of steps:
 * context dropped, send, reply or gap. A user turn passes the enabled and cap checks, gets a
 * conversation id and a turn number, is scrubbed and size-checked, and ends either in a send step
 * (which counts the call and records the request in flight) or in a gap. Only the gateway response
 * that matches the request in flight is acted on. A valid reply adds to the history and to the
 * conversation's turn count; any gap clears the request in flight, and a time-out keeps the
 * request's key so that a later late_response can be recognised. The tests move each returned
 * state into the next call, exactly as a caller must.
 */
#include "cvn/desktop/assistant/assistant_exchange.hpp"

#include <gtest/gtest.h>

#include "assistant/assistant_fakes.hpp"
#include "cvn/gateway/chat_request.hpp"
#include "cvn/telemetry/telemetry.hpp"

namespace cvn::desktop::assistant {
namespace {

using fakes::candidate_a;
using fakes::candidate_b;
using fakes::day0_ms;
using fakes::echo_reply;
using fakes::user;

// Every test starts from the same instant, day0_ms, so conversation ids, day counts and idle times
// are all deterministic.
assistant_state fresh(assistant_config c = {}) { return initial_assistant_state(c, day0_ms); }

template <class T>
const T* last_step(const turn_result& r) {
  return r.steps.empty() ? nullptr : std::get_if<T>(&r.steps.back());
}

// The gap a step list ends in, checked to be its only gap.
std::optional<assistant_gap> gap_of(const turn_result& r) {
  const auto* g = last_step<gap_step>(r);
  if (g == nullptr) return std::nullopt;
  return g->gap;
}

// Returns JSON null when the turn did not end in a send step.
nlohmann::json sent_body(const turn_result& r) {
  const auto* s = last_step<send_step>(r);
  if (s == nullptr) return nullptr;
  return nlohmann::json::parse(s->request.body);
}

// Copies the conversation id and turn from the request in flight, which is what makes
// run_assistant_turn take the outcome as that request's answer; in_flight must be set.
gateway_response answer_for(const assistant_state& s, result<std::string, transport_error> outcome) {
  return gateway_response{s.in_flight->conversation_id, s.in_flight->turn, std::move(outcome)};
}

// One user turn answered by a valid reply.
assistant_state answered(assistant_state s, user_turn u, const std::string& reply = "fine") {
  // When the turn did not send, the test has already failed, and the state is returned unanswered
  // so that the caller can go on.
  auto sent = run_assistant_turn(std::move(s), std::move(u));
  const auto* send = last_step<send_step>(sent);
  EXPECT_NE(send, nullptr);
  if (send == nullptr) return sent.state;
  auto content = echo_reply(send->request, reply);
  auto in = answer_for(sent.state, std::move(content));
  auto got = run_assistant_turn(std::move(sent.state), std::move(in));
  EXPECT_NE(last_step<reply_step>(got), nullptr);
  return std::move(got.state);
}

// A fresh turn yields a single send step. Its body holds the context the user turn carried, an
// empty history and turn 1, with keys in byte order.
TEST(AssistantExchange, SendsABodyOfAllowListedMembersInByteOrder) {
  auto r = run_assistant_turn(fresh(), user("How do I pick a model?"));
  ASSERT_EQ(r.steps.size(), 1u);
  const auto* send = last_step<send_step>(r);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->request.body,
            R"({"context":{"app.os":"linux","hosting.on":true},"history":[],)"
            R"("turn":{"conversation_id":"0123456789abcdef","text":"How do I pick a model?","turn":1}})");
  EXPECT_EQ(send->request.timeout_ms, 45000u);
  EXPECT_EQ(send->request.max_response_bytes, 65536u);
  EXPECT_EQ(send->request.max_tokens, 1024u);
  EXPECT_EQ(send->request.system_prompt, std::string(builtin_system_prompt));
  // Committed: counted once, conversation open with no turn answered yet.
  EXPECT_EQ(r.state.calls_today, 1u);
  EXPECT_EQ(r.state.calls_this_hour, 1u);
  EXPECT_EQ(r.state.conversation, (conversation_state{"0123456789abcdef", day0_ms, 0}));
  EXPECT_EQ(r.state.in_flight, (in_flight_request{"0123456789abcdef", "How do I pick a model?", day0_ms, 1}));
}

// i/60 puts calls 0–59 in the first hour, 60–119 in the second and so on up to 240–299 in the
// fifth, and adding i keeps their times distinct. At six hours the hour count is fresh, so the
// 301st call can only be refused by the day cap.
TEST(AssistantExchange, DayCapCountsCallsPerUtcDay) {
  // 300 calls spread over five hours so that the hour cap of 60 never bites.
  auto s = fresh();
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t now = day0_ms + static_cast<std::uint64_t>(i / 60) * ms_per_hour + i;
    auto r = run_assistant_turn(std::move(s), user("q", now));
    ASSERT_NE(last_step<send_step>(r), nullptr) << "call " << i + 1;
    s = std::move(r.state);
  }
  const std::uint64_t later = day0_ms + 6 * ms_per_hour;
  auto refused = run_assistant_turn(s, user("q", later));
  EXPECT_EQ(gap_of(refused), assistant_gap::cap_reached);
  EXPECT_EQ(last_step<gap_step>(refused)->conversation_id, std::optional<std::string>("0123456789abcdef"));
  EXPECT_EQ(refused.state.calls_today, 300u);  // a refused turn is not counted
  EXPECT_FALSE(refused.state.in_flight);       // every gap ends the request in flight

  // Exactly one day later the day count starts again from 1 and epoch_day moves to the next whole
  // day.
  auto next_day = run_assistant_turn(std::move(refused.state), user("q", day0_ms + ms_per_day));
  ASSERT_NE(last_step<send_step>(next_day), nullptr);
  EXPECT_EQ(next_day.state.calls_today, 1u);
  EXPECT_EQ(next_day.state.epoch_day, (day0_ms + ms_per_day) / ms_per_day);
}

// Each block sets one limit to zero and leaves the others at their defaults.
TEST(AssistantExchange, ZeroLimits) {
  {
    SCOPED_TRACE("hour cap 0: every turn is rate limited");
    assistant_config c;
    c.max_calls_per_hour = 0;
    auto r = run_assistant_turn(fresh(c), user("q"));
    EXPECT_EQ(gap_of(r), assistant_gap::rate_limited);
    // No conversation has been opened yet, so the gap carries no id.
    EXPECT_EQ(last_step<gap_step>(r)->conversation_id, std::nullopt);
  }
  {
    SCOPED_TRACE("day cap 0: no call at all");
    assistant_config c;
    c.max_calls_per_day = 0;
    EXPECT_EQ(gap_of(run_assistant_turn(fresh(c), user("q"))), assistant_gap::cap_reached);
  }
  {
    SCOPED_TRACE("idle reset 0: every turn opens a new conversation with turn 1");
    assistant_config c;
    c.idle_reset_ms = 0;
    // The second turn comes at the same millisecond; it still opens a new conversation, so an
    // elapsed time of 0 reaches an idle reset of 0.
    auto s = answered(fresh(c), user("first", day0_ms, candidate_a));
    auto r = run_assistant_turn(std::move(s), user("second", day0_ms, candidate_b));
    const auto body = sent_body(r);
    EXPECT_EQ(body["turn"]["conversation_id"], "fedcba9876543210");
    EXPECT_EQ(body["turn"]["turn"], 1);
    // History survives the idle reset.
    EXPECT_EQ(body["history"].size(), 2u);
  }
  {
    SCOPED_TRACE("turn cap 0: the first turn goes, later ones in the conversation do not");
    assistant_config c;
    c.max_turns_per_conversation = 0;
    // The first turn is sent even with a cap of zero; only a turn continuing an open conversation
    // is compared with the cap.
    auto s = answered(fresh(c), user("first"));
    auto r = run_assistant_turn(std::move(s), user("second", day0_ms + 1000, candidate_b));
    EXPECT_EQ(gap_of(r), assistant_gap::cap_reached);
    EXPECT_EQ(last_step<gap_step>(r)->conversation_id, std::optional<std::string>("0123456789abcdef"));
  }
}

// With the default idle reset of 900000 ms, a turn 899999 ms after the answered one continues at
// turn 2, while one at exactly 900000 opens a new conversation with candidate_b's id. Both start
// from a copy of the same state.
TEST(AssistantExchange, ContinuesAConversationUntilItIdles) {
  auto s = answered(fresh(), user("first"));
  EXPECT_EQ(s.conversation->turns, 1u);
  auto r = run_assistant_turn(s, user("second", day0_ms + 899'999, candidate_b));
  EXPECT_EQ(sent_body(r)["turn"]["conversation_id"], "0123456789abcdef");
  EXPECT_EQ(sent_body(r)["turn"]["turn"], 2);
  auto idle = run_assistant_turn(s, user("second", day0_ms + 900'000, candidate_b));
  EXPECT_EQ(sent_body(idle)["turn"]["conversation_id"], "fedcba9876543210");
  EXPECT_EQ(sent_body(idle)["turn"]["turn"], 1);
}

TEST(AssistantExchange, NewConversationTakesTheCandidatesFirstSixteenHexDigits) {
  struct id_case {
    const char* name;
    std::string candidate;
    std::optional<std::string> opened;  // none: the turn ends in empty_after_redaction
  };
  // Any refused candidate ends in empty_after_redaction with no conversation opened and no call
  // counted. The upper-case candidate passes the candidate rule and is refused later, by the final
  // check.
  for (const auto& c : std::vector<id_case>{
           {"thirty_two_lowercase", candidate_a, "0123456789abcdef"},
           {"exactly_sixteen", "00000000000000ff", "00000000000000ff"},
           {"fifteen_characters", "0123456789abcde", std::nullopt},
           {"not_hex", "0123456789abcdeg0123", std::nullopt},
           // Passes the candidate rule but not the final check (lower case only).
           {"upper_case_hex", "0123456789ABCDEF0123", std::nullopt},
           {"empty_random_source", "", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto r = run_assistant_turn(fresh(), user("q", day0_ms, c.candidate));
    if (c.opened) {
      EXPECT_EQ(sent_body(r)["turn"]["conversation_id"], *c.opened);
    } else {
      EXPECT_EQ(gap_of(r), assistant_gap::empty_after_redaction);
      EXPECT_FALSE(r.state.conversation);
      EXPECT_EQ(r.state.calls_today, 0u);
    }
  }
  // The refused candidates carry no id; the upper-case one got past the
  // candidate rule and names it.
  auto short_id = run_assistant_turn(fresh(), user("q", day0_ms, "abc"));
  EXPECT_EQ(last_step<gap_step>(short_id)->conversation_id, std::nullopt);
  auto upper = run_assistant_turn(fresh(), user("q", day0_ms, "0123456789ABCDEF"));
  EXPECT_EQ(last_step<gap_step>(upper)->conversation_id, std::optional<std::string>("0123456789ABCDEF"));
}

// A text shaped like an API key is replaced by its marker, both in the body and in the stored
// in_flight text, so the later history holds only the masked form.
TEST(AssistantExchange, TheUserTextIsScrubbedAndMustNotBeBlank) {
  auto masked = run_assistant_turn(fresh(), user("sk-abcdefghijklmnop"));
  EXPECT_EQ(sent_body(masked)["turn"]["text"], "[REDACTED:API_KEY]");
  EXPECT_EQ(masked.state.in_flight->user_text, "[REDACTED:API_KEY]");

  // Spaces, tabs, line breaks and U+3000 all count as blank. The id has already been chosen by
  // then, so the gap names it.
  auto blank = run_assistant_turn(fresh(), user(" \n\t\u3000\r\n"));
  EXPECT_EQ(gap_of(blank), assistant_gap::empty_after_redaction);
  EXPECT_EQ(last_step<gap_step>(blank)->conversation_id, std::optional<std::string>("0123456789abcdef"));
}

// The undeclared name and the boolean under an integer name are reported together in one
// context_dropped_step ahead of the send; the two fields the user turn already carried still go
// out.
TEST(AssistantExchange, DroppedContextIsReportedAndTheTurnGoesOn) {
  auto u = user("q");
  u.context.push_back({"hw.serial_number", std::int64_t{7}});
  u.context.push_back({"hw.logical_cpus", true});
  auto r = run_assistant_turn(fresh(), std::move(u));
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(std::get<context_dropped_step>(r.steps[0]).count, 2u);
  EXPECT_EQ(sent_body(r)["context"].size(), 2u);
}

// A 1500-byte history answer plus a 400-byte question exceed 2000 bytes, so the body is sent with
// an empty history instead of being refused.
TEST(AssistantExchange, OversizedBodyIsSentWithoutHistoryOrRefused) {
  assistant_config c;
  c.max_request_bytes = 2000;
  auto s = fresh(c);
  s.history.push_back({"earlier question", std::string(1500, 'h')});
  auto r = run_assistant_turn(s, user(std::string(400, 'q')));
  const auto body = sent_body(r);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["history"], nlohmann::json::array());

  // Exactly at the limit is accepted; one byte more is not.
  auto probe = run_assistant_turn(fresh(c), user("x"));
  // base is the size of a body with a one-character text, so a text of 2000 − base + 1 characters
  // gives a body of exactly 2000 bytes, and one more character gives 2001.
  const std::size_t base = last_step<send_step>(probe)->request.body.size();
  auto exact = run_assistant_turn(fresh(c), user(std::string(2000 - base + 1, 'x')));
  EXPECT_EQ(last_step<send_step>(exact)->request.body.size(), 2000u);
  auto over = run_assistant_turn(fresh(c), user(std::string(2000 - base + 2, 'x')));
  EXPECT_EQ(gap_of(over), assistant_gap::request_oversized);
}

TEST(AssistantExchange, GatewayOutcomes) {
  struct outcome_case {
    const char* name;
    std::function<result<std::string, transport_error>(const assistant_request&)> content;
    std::optional<assistant_gap> gap;  // none: a reply
  };
  // echo builds a valid reply with the given text and hints, and patched overrides one member of a
  // valid reply, so each case breaks one thing at a time.
  const auto echo = [](std::string reply, nlohmann::json hints = nlohmann::json::array()) {
    return [reply, hints](const assistant_request& r) -> result<std::string, transport_error> {
      return echo_reply(r, reply, hints);
    };
  };
  const auto patched = [](std::string member, nlohmann::json value) {
    return [member, value](const assistant_request& r) -> result<std::string, transport_error> {
      auto o = nlohmann::json::parse(echo_reply(r, "fine"));
      o[member] = value;
      return o.dump();
    };
  };
  const nlohmann::json good_hint = {{"type", "digest"}, {"confidence", "low"}, {"target", "fleet"}};
  const nlohmann::json tuning_hint = {{"type", "tuning_hint"}, {"confidence", "low"}, {"target", "fleet"}};
  // Status and connection failures both map to http_error. A transport size error and 65537 bytes
  // of content both map to response_oversized. A code fence is a schema error, but surrounding
  // white space is not. An empty reply is valid when a hint it keeps remains; a blank reply whose
  // only hint is discarded is not.
  for (const auto& c : std::vector<outcome_case>{
           {"valid_reply", echo("fine"), std::nullopt},
           {"timeout", [](auto&) { return unexpected(transport_error::timeout()); }, assistant_gap::timeout},
           {"bad_status", [](auto&) { return unexpected(transport_error::bad_status(503)); }, assistant_gap::http_error},
           {"failed", [](auto&) { return unexpected(transport_error::failed("reset")); }, assistant_gap::http_error},
           {"too_large", [](auto&) { return unexpected(transport_error::response_too_large(65537)); },
            assistant_gap::response_oversized},
           {"content_over_cap", [](auto&) { return std::string(65537, ' '); }, assistant_gap::response_oversized},
           {"code_fence",
            [](const assistant_request& r) { return "```json\n" + echo_reply(r, "x") + "\n```"; },
            assistant_gap::schema},
           {"white_space_around",
            [](const assistant_request& r) { return "\n  " + echo_reply(r, "x") + "\n"; },
            std::nullopt},
           {"turn_as_float", patched("turn", 1.0), assistant_gap::schema},
           {"other_conversation", patched("conversation_id", "ffffffffffffffff"), assistant_gap::schema},
           {"other_schema", patched("schema", "advisory-assistant/v2"), assistant_gap::schema},
           {"not_an_object", [](auto&) { return std::string("[1]"); }, assistant_gap::schema},
           {"empty_reply_with_a_hint", echo("", nlohmann::json::array({good_hint})), std::nullopt},
           {"empty_reply_with_only_a_tuning_hint", echo(" ", nlohmann::json::array({tuning_hint})),
            assistant_gap::schema},
       }) {
    SCOPED_TRACE(c.name);
    auto sent = run_assistant_turn(fresh(), user("q"));
    const auto& request = last_step<send_step>(sent)->request;
    auto r = run_assistant_turn(sent.state, answer_for(sent.state, c.content(request)));
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_FALSE(r.state.in_flight);
    // A gap leaves the history empty and the turn count at 0 while keeping the conversation open,
    // so the turn can be asked again.
    if (c.gap) {
      EXPECT_EQ(gap_of(r), c.gap);
      EXPECT_EQ(last_step<gap_step>(r)->conversation_id, std::optional<std::string>("0123456789abcdef"));
      EXPECT_TRUE(r.state.history.empty());
      EXPECT_EQ(r.state.conversation->turns, 0u);
    } else {
      ASSERT_NE(last_step<reply_step>(r), nullptr);
      EXPECT_EQ(last_step<reply_step>(r)->turn, 1u);
      EXPECT_EQ(r.state.history.size(), 1u);
      EXPECT_EQ(r.state.conversation->turns, 1u);
    }
  }
}

// Of the three hints only the digest survives: the tuning hint is discarded, and so is `HIGH`,
// which breaks the confidence casing. That leaves 2 discarded. The reply text keeps its
// surrounding spaces in both the step and the history.
TEST(AssistantExchange, AReplyCarriesItsHintsAndTheDiscardedCount) {
  auto sent = run_assistant_turn(fresh(), user("q"));
  const nlohmann::json hints = {
      {{"type", "digest"}, {"confidence", "high"}, {"target", "fleet"}, {"rationale", "r"}},
      {{"type", "tuning_hint"}, {"confidence", "high"}, {"target", "fleet"}},
      {{"type", "catalog_note"}, {"confidence", "HIGH"}, {"target", "fleet"}},
  };
  auto content = echo_reply(last_step<send_step>(sent)->request, " reply stays as given ", hints);
  auto r = run_assistant_turn(sent.state, answer_for(sent.state, content));
  const auto* reply = last_step<reply_step>(r);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->reply, " reply stays as given ");
  EXPECT_EQ(reply->conversation_id, "0123456789abcdef");
  ASSERT_EQ(reply->hints.size(), 1u);
  EXPECT_EQ(reply->hints[0].type, suggestion_type::digest);
  EXPECT_EQ(reply->hints_discarded, 2u);
  EXPECT_EQ(r.state.history.back(), (history_exchange{"q", " reply stays as given "}));
}

TEST(AssistantExchange, AnswersThatMatchNoRequestInFlightAreIgnored) {
  auto s = answered(fresh(), user("one"));
  s = answered(std::move(s), user("two", day0_ms + 1));
  auto third = run_assistant_turn(std::move(s), user("three", day0_ms + 2));
  ASSERT_EQ(third.state.in_flight->turn, 3u);
  // A stale turn of the same conversation, the right turn of another conversation and a stale
  // time-out all produce no steps and leave the state equal to what it was.
  for (auto in : {gateway_response{"0123456789abcdef", 2, std::string("{}")},
                  gateway_response{"ffffffffffffffff", 3, std::string("{}")},
                  gateway_response{"0123456789abcdef", 2, unexpected(transport_error::timeout())}}) {
    auto r = run_assistant_turn(third.state, std::move(in));
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(r.state, third.state);
  }
  auto none_in_flight = run_assistant_turn(fresh(), gateway_response{"0123456789abcdef", 1, std::string("{}")});
  EXPECT_TRUE(none_in_flight.steps.empty());
}

TEST(AssistantExchange, ATimedOutTurnIsRepeatedAndItsKeyKept) {
  auto s = answered(fresh(), user("one"));
  // The second turn times out, and its key (the conversation and turn 2) is kept.
  auto sent = run_assistant_turn(std::move(s), user("two", day0_ms + 10));
  auto timed_out = run_assistant_turn(sent.state, answer_for(sent.state, unexpected(transport_error::timeout())));
  EXPECT_EQ(timed_out.state.timed_out_requests, (std::vector<request_key>{{"0123456789abcdef", 2}}));
  // The next turn repeats the conversation and the turn number.
  auto again = run_assistant_turn(timed_out.state, user("two again", day0_ms + 20, candidate_b));
  EXPECT_EQ(sent_body(again)["turn"]["conversation_id"], "0123456789abcdef");
  EXPECT_EQ(sent_body(again)["turn"]["turn"], 2);
  EXPECT_EQ(again.state.calls_today, 3u);  // the timed-out call still counts
  // A second time-out of the same conversation replaces its key.
  auto twice = run_assistant_turn(again.state, answer_for(again.state, unexpected(transport_error::timeout())));
  EXPECT_EQ(twice.state.timed_out_requests, (std::vector<request_key>{{"0123456789abcdef", 2}}));

  // A late answer to the timed-out key is a gap that forgets the key; the
  // request in flight is left alone.
  auto late = run_assistant_turn(again.state, late_response{"0123456789abcdef", 2});
  EXPECT_EQ(gap_of(late), assistant_gap::late);
  EXPECT_TRUE(late.state.timed_out_requests.empty());
  EXPECT_TRUE(late.state.in_flight);
  EXPECT_TRUE(run_assistant_turn(late.state, late_response{"0123456789abcdef", 2}).steps.empty());
}

TEST(AssistantExchange, KeepsTheSixteenNewestTimedOutKeysOnePerConversation) {
  assistant_config c;
  c.idle_reset_ms = 0;  // every turn opens a conversation of its own
  auto s = fresh(c);
  // The format writes i as 16 hex digits twice, so the conversation id of turn i is i in hex; for
  // i = 16 that is `0000000000000010`. After 17 time-outs the key of i = 0 has been pushed out and
  // the oldest key left is 1.
  for (int i = 0; i < 17; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%016x%016x", i, i);
    auto sent = run_assistant_turn(std::move(s), user("q", day0_ms + static_cast<std::uint64_t>(i), id));
    auto r = run_assistant_turn(sent.state, answer_for(sent.state, unexpected(transport_error::timeout())));
    s = std::move(r.state);
  }
  ASSERT_EQ(s.timed_out_requests.size(), 16u);
  EXPECT_EQ(s.timed_out_requests.front().conversation_id, "0000000000000001");
  EXPECT_EQ(s.timed_out_requests.back().conversation_id, "0000000000000010");
}

// With history_turns_sent at 2, three answered turns leave only the two newest exchanges.
TEST(AssistantExchange, HistoryKeepsTheNewestExchanges) {
  assistant_config c;
  c.history_turns_sent = 2;
  auto s = fresh(c);
  for (int i = 0; i < 3; ++i) {
    s = answered(std::move(s), user("q" + std::to_string(i), day0_ms + i), "a" + std::to_string(i));
  }
  EXPECT_EQ(s.history, (std::vector<history_exchange>{{"q1", "a1"}, {"q2", "a2"}}));
  // Each exchange becomes a user message followed by an assistant message. A limit of 5 above the
  // stored count sends all of them, and 0 sends none.
  const auto messages = build_assistant_messages(s.history, 5);
  EXPECT_EQ(messages.dump(),
            R"([{"content":"q1","role":"user"},{"content":"a1","role":"assistant"},)"
            R"({"content":"q2","role":"user"},{"content":"a2","role":"assistant"}])");
  EXPECT_EQ(build_assistant_messages(s.history, 0), nlohmann::json::array());
  // History texts are scrubbed when they are sent.
  EXPECT_EQ(build_assistant_messages({{"hf_abcdefghijk", "ok"}}, 1)[0]["content"], "[REDACTED:HF_TOKEN]");
}

// The refusal carries no id even though a conversation is open, and ready being false refuses in
// the same way as enabled being false.
TEST(AssistantExchange, SwitchedOffOrRetiredStateRefusesWithoutAnId) {
  auto s = answered(fresh(), user("one"));
  s.enabled = false;
  auto r = run_assistant_turn(s, user("two"));
  EXPECT_EQ(gap_of(r), assistant_gap::disabled);
  EXPECT_EQ(last_step<gap_step>(r)->conversation_id, std::nullopt);
  s.enabled = true;
  s.ready = false;
  EXPECT_EQ(gap_of(run_assistant_turn(s, user("two"))), assistant_gap::disabled);
}

TEST(AssistantExchange, GapRecordNamesTheReasonAndTheConversation) {
  // A missing conversation id is written as `none`, and each gap is logged at warn level.
  auto [recorder, log] = telemetry::new_memory_telemetry();
  record_assistant_gap(recorder, assistant_gap::disabled, std::nullopt);
  record_assistant_gap(recorder, assistant_gap::timeout, "0123456789abcdef");
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "warn");
  EXPECT_EQ(first["event"], "assistant.turn.gap");
  EXPECT_EQ(first["reason"], "disabled");
  EXPECT_EQ(first["conversation_id"], "none");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["conversation_id"], "0123456789abcdef");
}

// ---- Faults of the straightforward design, each kept mended. ----------------

TEST(AssistantExchangeFaults, TextEndingInBearerIsSentAndStaysSendableInHistory) {
  // Scrubbing the serialised body would read `Bearer "}}` as a credential
  // and refuse this turn and, once it sits in the history, every later one.
  auto first = run_assistant_turn(fresh(), user("my hub says Bearer "));
  ASSERT_NE(last_step<send_step>(first), nullptr);
  // Both the question and the answer end in `Bearer `, so the next body carries the pattern twice
  // inside its history messages and must still be sent.
  auto s = answered(fresh(), user("my hub says Bearer "), "Use the Bearer ");
  auto later = run_assistant_turn(std::move(s), user("and now?", day0_ms + 1));
  const auto body = sent_body(later);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["history"][0]["content"], "my hub says Bearer ");
  EXPECT_EQ(body["history"][1]["content"], "Use the Bearer ");
}

// What the gateway answers a request whose user message is `body`: the
// normalised request, or its refusal.
result<gateway::prepared_chat, gateway::chat_refusal> at_the_gateway(std::string body) {
  // Mirrors how a body travels: the built-in system prompt, then the body as one message with
  // body_message_role, normalised with default options under a fixed request id.
  gateway::chat_completions_body request;
  request.model = "m";
  request.messages = {{std::string(system_message_role), std::string(builtin_system_prompt)},
                      {std::string(body_message_role), std::move(body)}};
  return gateway::normalize_chat_request(std::move(request), {}, "id");
}

TEST(AssistantExchangeFaults, DefaultRequestLimitIsWhatTheGatewayTakes) {
  // 32768 bytes of prompt at the gateway: the 1179-byte system prompt, the
  // body, and 80 bytes of roles and framing around the two messages. A larger
  // body would come back as http_error and never be retried without history.
  const auto s = fresh();
  EXPECT_EQ(s.max_request_bytes, 49152u);
  // 32768 − 1179 − 80 gives 31509, well under the configured 49152, so the effective limit is the
  // one the gateway imposes.
  const std::uint64_t limit = effective_request_limit(s);
  EXPECT_EQ(limit, 32768u - 1179u - 80u);
  EXPECT_TRUE(at_the_gateway(std::string(limit, 'q')));
  auto over = at_the_gateway(std::string(limit + 1, 'q'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, gateway::chat_refusal_code::payload_too_large);

  auto big_history = fresh();
  // A 20000-byte history answer plus a 15000-byte question exceed 31509 bytes, so the body goes
  // without history and the gateway accepts it.
  big_history.history.push_back({"q", std::string(20000, 'z')});
  auto r = run_assistant_turn(big_history, user(std::string(15000, 'q')));
  const auto* send = last_step<send_step>(r);
  ASSERT_NE(send, nullptr);
  EXPECT_TRUE(at_the_gateway(send->request.body));
  EXPECT_EQ(sent_body(r)["history"], nlohmann::json::array());

  // A body the gateway would refuse by its framing alone is refused here,
  // with nothing sent.
  const auto probe = run_assistant_turn(fresh(), user("q"));
  ASSERT_NE(last_step<send_step>(probe), nullptr);
  // around_text is the body size minus its one-byte text, so the text of limit + 40 − around_text
  // characters makes a body 40 bytes over the effective limit, which is refused while still well
  // under 49152.
  const std::size_t around_text = last_step<send_step>(probe)->request.body.size() - 1;
  auto framing_over = run_assistant_turn(fresh(), user(std::string(limit + 40 - around_text, 'q')));
  EXPECT_EQ(gap_of(framing_over), assistant_gap::request_oversized);
  auto too_big = run_assistant_turn(fresh(), user(std::string(40000, 'q')));
  EXPECT_EQ(gap_of(too_big), assistant_gap::request_oversized);
}

TEST(AssistantExchangeFaults, AtMostThirtyTwoExchangesAreSent) {
  // The final check admits 64 history messages; a larger setting must not
  // make every turn with a long history fail.
  assistant_config c;
  // 40 exceeds what may be sent, so only 32 of the 35 stored exchanges go out, which is the 64
  // messages the final check admits.
  c.history_turns_sent = 40;
  auto s = fresh(c);
  for (int i = 0; i < 35; ++i) s.history.push_back({"q", "a"});
  auto r = run_assistant_turn(s, user("next"));
  const auto body = sent_body(r);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["history"].size(), 64u);
}

}  // namespace
}  // namespace cvn::desktop::assistant
