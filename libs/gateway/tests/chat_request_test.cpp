/*
 * Tests reading a chat.completions body, normalizing it into a request, and preparing it with
 * logging. The tests cover the body forms that are accepted, the refusal texts with their line and
 * column, and how each setting is clamped and reported. They also cover how the prompt size limit
 * is counted, and which lines go to the process-wide request log. The log is shared by the whole
 * process, so tests compare counts or last lines taken around their own calls. The request id
 * format and the log's capacity are checked last.
 */
#include "cvn/gateway/chat_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "cvn/gateway/request_log.hpp"

namespace cvn::gateway {
namespace {

using namespace std::string_literals;

// The messages member that most bodies share, written without braces so a case can splice it into
// any object.
const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";

TEST(ChatBody, ReadsAcceptedForms) {
  struct accepted {
    const char* name;
    std::string body;
    std::string model;
    std::vector<chat_message> messages;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<std::uint64_t> seed;
  };
  const std::vector<chat_message> one{{"user", "hi"}};
  // A body is read in one of two forms. The first is an object whose members come in any order,
  // with unknown members of any shape skipped and null counting as absent. The second is an array
  // of exactly nine values in a fixed order, in which max_tokens is sixth, stream seventh and seed
  // eighth. A message may be an object or a [role, content] pair, and escapes, surrogate pairs
  // included, are decoded to UTF-8.
  for (const auto& c : std::vector<accepted>{
           {"object", R"({"model":"m",)" + hi + "}", "m", one, {}, {}, {}},
           {"white_space_around", " \n\t{ \"model\" : \"m\" , " + hi + " }\r\n ", "m", one, {}, {}, {}},
           {"unknown_members_skipped", R"({"user":{"a":[1,2,{"b":null}]},"model":"m","n":-1.5e3,)" + hi + "}", "m",
            one, {}, {}, {}},
           {"null_optional_is_absent", R"({"model":"m",)" + hi + R"(,"max_tokens":null,"stream":null})", "m", one,
            {}, {}, {}},
           {"all_members", R"({"model":"m",)" + hi +
                               R"(,"temperature":0.5,"top_p":0.9,"top_k":7,"max_tokens":9,"stream":true,)"
                               R"("seed":18446744073709551615,"deadline_ms":5000})",
            "m", one, 9, true, 18446744073709551615ull},
           {"escapes_resolved", R"({"model":"\u006d\ud83d\ude00",)"
                                R"("messages":[{"role":"u\"","content":"\u00e9\n\/"}]})",
            "m\xF0\x9F\x98\x80", {{"u\"", "\xC3\xA9\n/"}}, {}, {}, {}},
           {"message_as_pair", R"({"model":"m","messages":[["user","hi"]]})", "m", one, {}, {}, {}},
           {"positional", R"(["m",[["user","hi"]],null,null,null,null,null,null,null])", "m", one, {}, {}, {}},
           {"positional_with_values", R"(["m",[{"role":"user","content":"hi"}],1,1,1,3,false,4,1000])", "m", one, 3,
            false, 4},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_chat_completions_body(c.body);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->model, c.model);
    EXPECT_EQ(got->messages, c.messages);
    EXPECT_EQ(got->max_tokens, c.max_tokens);
    EXPECT_EQ(got->stream, c.stream);
    EXPECT_EQ(got->seed, c.seed);
  }
}

TEST(ChatBody, ReadsNumbersIntoFloats) {
  // Float settings accept integers, and values past float range are not refused: 1e300 reads as
  // positive infinity and -1e300 as negative infinity.
  auto got = read_chat_completions_body(R"({"model":"m",)" + hi + R"(,"temperature":3,"top_p":1e300})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->temperature, 3.0f);
  EXPECT_TRUE(std::isinf(*got->top_p) && *got->top_p > 0);
  got = read_chat_completions_body(R"({"model":"m",)" + hi + R"(,"temperature":-1e300})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::isinf(*got->temperature) && *got->temperature < 0);
}

TEST(ChatBody, RefusesWithADescriptionAndPosition) {
  struct refusal {
    const char* name;
    std::string body;
    std::string text;  // description and position
  };
  // Each text names the fault, then the line and the column, counted as the characters read on
  // that line when the fault was found: 13 for the whole of {"model":"m"} and 0 for an empty body.
  // A missing member is reported at its object's end, model before messages. A seed past u64 is
  // read as a floating-point number, so it fails as a type error showing the rounded value.
  for (const auto& c : std::vector<refusal>{
           {"empty", "", "EOF while parsing a value at line 1 column 0"},
           {"missing_messages", R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
           {"missing_both_reports_model", R"({})", "missing field `model` at line 1 column 2"},
           {"duplicate_model", R"({"model":"m","model":"n",)" + hi + "}", "duplicate field `model` at line 1 column 21"},
           {"duplicate_role", R"({"model":"m","messages":[{"role":"a","role":"b","content":""}]})",
            "duplicate field `role` at line 1 column 44"},
           {"missing_content", R"({"model":"m","messages":[{"role":"a"}]})",
            "missing field `content` at line 1 column 37"},
           {"negative_max_tokens", R"({"model":"m",)" + hi + R"(,"max_tokens":-1})",
            "invalid value: integer `-1`, expected u32 at line 1 column 70"},
           {"fraction_max_tokens", R"({"model":"m",)" + hi + R"(,"max_tokens":1.5})",
            "invalid type: floating point `1.5`, expected u32 at line 1 column 70"},
           {"max_tokens_beyond_u32", R"({"model":"m",)" + hi + R"(,"max_tokens":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 70"},
           {"seed_beyond_u64", R"({"model":"m",)" + hi + R"(,"seed":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 64"},
           {"stream_as_text", R"({"model":"m",)" + hi + R"(,"stream":"yes"})",
            "invalid type: string \"yes\", expected a boolean at line 1 column 66"},
           {"model_null", R"({"model":null,)" + hi + "}", "invalid type: null, expected a string at line 1 column 13"},
           {"messages_object", R"({"model":"m","messages":{}})",
            "invalid type: map, expected a sequence at line 1 column 24"},
           {"message_number", R"({"model":"m","messages":[1]})",
            "invalid type: integer `1`, expected struct IncomingMessage at line 1 column 25"},
           {"top_level_string", R"("x")", "invalid type: string \"x\", expected struct ChatCompletionsBody at line 1 column 0"},
           {"positional_eight", R"(["m",[["user","hi"]],null,null,null,null,null,null])",
            "invalid length 8, expected struct ChatCompletionsBody with 9 elements at line 1 column 51"},
           {"positional_ten", R"(["m",[],null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 43"},
           {"pair_of_one", R"({"model":"m","messages":[["user"]]})",
            "invalid length 1, expected struct IncomingMessage with 2 elements at line 1 column 33"},
           {"text_after_value", R"({"model":"m",)" + hi + "} x", "trailing characters at line 1 column 58"},
           {"syntax", R"({"model":"m",)" + hi + ",}", "trailing comma at line 1 column 57"},
           {"unterminated_string", R"({"model":"m)", "EOF while parsing a string at line 1 column 11"},
           {"second_line", "{\n\"model\":\"m\"\n}", "missing field `messages` at line 3 column 1"},
           {"invalid_utf8", "{\"model\":\"\xFF\"}", "invalid UTF-8 in string at line 1 column 10"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_chat_completions_body(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// An unknown member nested 100000 arrays deep must be skipped and the body accepted. The same
// depth left unclosed must end in a refusal that the call returns.
TEST(ChatBody, SkipsDeeplyNestedUnknownMembersWithoutRecursion) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(read_chat_completions_body(R"({"model":"m",)" + hi + R"(,"x":)" + deep + "}"));
  const std::string unclosed = std::string(100000, '[');
  EXPECT_FALSE(read_chat_completions_body(R"({"model":"m",)" + hi + R"(,"x":)" + unclosed + "}"));
}

// Builds a body directly, skipping the reader: model m, one user turn, and every optional setting
// absent, so normalization supplies its defaults.
chat_completions_body body_with(std::string content) {
  chat_completions_body b;
  b.model = "m";
  b.messages = {{"user", std::move(content)}};
  return b;
}

// Each case appends members to a valid body and gives the expected settings and clamps. The member
// defaults are what a body without that setting gets: deadline 120000 ms, max_tokens at the cap,
// temperature 1, top_p 1 and top_k 40. A clamp is reported only when a value the body gave is
// changed.
TEST(ChatNormalize, ClampsEachSetting) {
  struct clamp_case {
    const char* name;
    std::string members;  // added to a valid body
    std::vector<applied_clamp> clamps;
    std::uint32_t deadline_ms = 120000;
    std::uint32_t max_tokens = 2048;
    float temperature = 1.0f;
    float top_p = 1.0f;
    std::uint32_t top_k = 40;
  };
  // The ranges are deadline_ms 1000 to 120000, max_tokens 1 to the cap, temperature 0 to 2 and
  // top_k 1 to 200, each clamped to the nearer bound. top_p outside (0, 1] is reset to 1, so 0,
  // 1.5 and -0.1 all give 1. Clamps are listed as deadline_ms, max_tokens, temperature, top_p,
  // top_k whatever the body's order, with whole values written as "2", not "2.0".
  const std::vector<clamp_case> cases = {
      {"defaults", "", {}},
      {"deadline_0", R"(,"deadline_ms":0)", {{"deadline_ms", "1000"}}, 1000},
      {"deadline_999", R"(,"deadline_ms":999)", {{"deadline_ms", "1000"}}, 1000},
      {"deadline_1000", R"(,"deadline_ms":1000)", {}, 1000},
      {"deadline_120000", R"(,"deadline_ms":120000)", {}, 120000},
      {"deadline_120001", R"(,"deadline_ms":120001)", {{"deadline_ms", "120000"}}, 120000},
      {"max_tokens_over_cap", R"(,"max_tokens":4096)", {{"max_tokens", "2048"}}, 120000, 2048},
      {"max_tokens_0", R"(,"max_tokens":0)", {{"max_tokens", "1"}}, 120000, 1},
      {"max_tokens_in_range", R"(,"max_tokens":5)", {}, 120000, 5},
      {"temperature_negative", R"(,"temperature":-0.5)", {{"temperature", "0"}}, 120000, 2048, 0.0f},
      {"temperature_2_5", R"(,"temperature":2.5)", {{"temperature", "2"}}, 120000, 2048, 2.0f},
      {"temperature_integer_3", R"(,"temperature":3)", {{"temperature", "2"}}, 120000, 2048, 2.0f},
      {"temperature_1e300", R"(,"temperature":1e300)", {{"temperature", "2"}}, 120000, 2048, 2.0f},
      {"temperature_bounds", R"(,"temperature":0)", {}, 120000, 2048, 0.0f},
      {"top_p_0", R"(,"top_p":0)", {{"top_p", "1"}}},
      {"top_p_1_5", R"(,"top_p":1.5)", {{"top_p", "1"}}},
      {"top_p_negative", R"(,"top_p":-0.1)", {{"top_p", "1"}}},
      {"top_p_half", R"(,"top_p":0.5)", {}, 120000, 2048, 1.0f, 0.5f},
      {"top_k_0", R"(,"top_k":0)", {{"top_k", "1"}}, 120000, 2048, 1.0f, 1.0f, 1},
      {"top_k_200", R"(,"top_k":200)", {}, 120000, 2048, 1.0f, 1.0f, 200},
      {"top_k_201", R"(,"top_k":201)", {{"top_k", "200"}}, 120000, 2048, 1.0f, 1.0f, 200},
      {"all_five_in_order", R"(,"top_k":0,"top_p":0,"temperature":-1,"max_tokens":0,"deadline_ms":0)",
       {{"deadline_ms", "1000"}, {"max_tokens", "1"}, {"temperature", "0"}, {"top_p", "1"}, {"top_k", "1"}},
       1000, 1, 0.0f, 1.0f, 1},
  };
  // Model m's cap is 2048, so max_tokens 4096 clamps to 2048.
  const std::vector<served_model> models{{"m", 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = read_chat_completions_body(R"({"model":"m",)" + hi + c.members + "}");
    ASSERT_TRUE(body) << body.error().text();
    auto got = normalize_chat_request(std::move(*body), models, "rid");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->clamps, c.clamps);
    EXPECT_EQ(got->request.deadline_ms, c.deadline_ms);
    EXPECT_EQ(got->request.max_tokens, c.max_tokens);
    EXPECT_EQ(got->request.temperature, c.temperature);
    EXPECT_EQ(got->request.top_p, c.top_p);
    EXPECT_EQ(got->request.top_k, c.top_k);
    EXPECT_EQ(got->request.request_id, "rid");
    EXPECT_EQ(got->request.profile_id, "m");
  }
}

// The cap comes from the first served entry whose name equals the model, so {m,100} wins over a
// later {m,5}, and an unlisted model gets 2048. An absent max_tokens takes the cap with no clamp,
// except that a cap of 0 gives 1, which is reported.
TEST(ChatNormalize, CapComesFromTheServedListOrTheDefault) {
  struct cap_case {
    const char* name;
    std::vector<served_model> models;
    std::optional<std::uint32_t> asked;
    std::uint32_t want;
    std::vector<applied_clamp> clamps;
  };
  for (const auto& c : std::vector<cap_case>{
           {"first_matching_entry", {{"x", 10}, {"m", 100}, {"m", 5}}, 4096, 100, {{"max_tokens", "100"}}},
           {"absent_takes_the_cap", {{"m", 100}}, {}, 100, {}},
           {"model_not_listed_gets_2048", {{"other", 10}}, 4096, 2048, {{"max_tokens", "2048"}}},
           {"zero_cap_absent_becomes_1", {{"m", 0}}, {}, 1, {{"max_tokens", "1"}}},
       }) {
    SCOPED_TRACE(c.name);
    auto b = body_with("hi");
    b.max_tokens = c.asked;
    auto got = normalize_chat_request(std::move(b), c.models, "rid");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request.max_tokens, c.want);
    EXPECT_EQ(got->clamps, c.clamps);
  }
}

// The limit is on the prompt as the engine is sent it: every turn's role,
// decoded content and framing. One user turn costs 50 bytes of framing.
TEST(ChatNormalize, PromptSizeCountsThePromptTheEngineIsSent) {
  // An empty user turn costs 50 bytes. So 32718 bytes of content make exactly the 32768 maximum
  // and are accepted, while 32719 make 32769 and are refused with that count in the message.
  EXPECT_EQ(chatml_prompt_bytes({{"user", ""}}), 50u);
  EXPECT_TRUE(normalize_chat_request(body_with(std::string(32718, 'a')), {}, "r"));
  // 16359 two-byte characters are also 32718 bytes: the limit counts decoded UTF-8 bytes, not
  // characters.
  std::string e_acute;  // 2 bytes each, however the body escaped them
  for (int i = 0; i < 16359; ++i) e_acute += "\xC3\xA9";
  EXPECT_TRUE(normalize_chat_request(body_with(e_acute), {}, "r"));
  auto over = normalize_chat_request(body_with(std::string(32719, 'a')), {}, "r");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, chat_refusal_code::payload_too_large);
  EXPECT_EQ(over.error().message, "prompt is 32769 bytes; the maximum is 32768");

  // Roles count, and so do turns without content: 60,000 empty turns fit in
  // a body under the transport limit but would cost the engine seconds.
  auto long_role = body_with("hi");
  long_role.messages[0].role = std::string(32768, 'r');
  EXPECT_FALSE(normalize_chat_request(std::move(long_role), {}, "r"));
  chat_completions_body empty_turns;
  empty_turns.model = "m";
  empty_turns.messages.assign(60000, chat_message{"user", ""});
  auto many = normalize_chat_request(std::move(empty_turns), {}, "r");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code, chat_refusal_code::payload_too_large);
  // A user turn costs 28 bytes: start marker, role, newline, end marker and newline. The closing
  // assistant header adds 22, so 60000 empty turns make 1680022 bytes.
  EXPECT_EQ(many.error().prompt_bytes, 60000u * 28u + 22u);

  // An empty message list is refused as invalid_body even though its 22-byte prompt is within the
  // limit.
  auto empty = normalize_chat_request(chat_completions_body{"m", {}, {}, {}, {}, {}, {}, {}, {}}, {}, "r");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, chat_refusal_code::invalid_body);
  EXPECT_EQ(empty.error().message, "messages must not be empty");
}

// Every setting here is clamped, so the header joins all five as name=value with ", ". The log
// gets request.normalized, then request.clamped with name:value pairs. prompt_bytes=52 is the 50
// bytes of framing plus "hi", and the model name with a space is logged as it is.
TEST(ChatPrepare, WritesTheLogLinesAndTheClampHeader) {
  const auto before = request_log_lines().size();
  auto got = prepare_chat_request(
      R"({"model":"m p",)" + hi + R"(,"deadline_ms":0,"max_tokens":0,"temperature":-1,"top_p":0,"top_k":0})",
      {{"m p", 2048}});
  ASSERT_TRUE(got);
  const auto id = got->request.request_id;
  EXPECT_EQ(build_clamp_header(got->clamps), "deadline_ms=1000, max_tokens=1, temperature=0, top_p=1, top_k=1");
  auto lines = request_log_lines();
  ASSERT_GE(lines.size(), before + 2);
  EXPECT_EQ(lines[lines.size() - 2], "event=request.normalized request_id=" + id +
                                         " model=m p messages=1 prompt_bytes=52 max_tokens=1 deadline_ms=1000 clamps=5");
  EXPECT_EQ(lines.back(),
            "event=request.clamped request_id=" + id + " fields=deadline_ms:1000,max_tokens:1,temperature:0,top_p:1,top_k:1");

  auto plain = prepare_chat_request(R"({"model":"m",)" + hi + "}", {});
  ASSERT_TRUE(plain);
  // With nothing clamped there is no header, and the normalized line is the last one written.
  EXPECT_FALSE(build_clamp_header(plain->clamps));
  EXPECT_TRUE(request_log_lines().back().starts_with("event=request.normalized"));

  auto big = prepare_chat_request(R"({"model":"m","messages":[{"role":"u","content":")" + std::string(32769, 'a') +
                                      R"("}]})",
                                  {});
  ASSERT_FALSE(big);
  // A refusal is logged with its code and size but no request id. 32816 is the content's 32769
  // bytes, 1 byte of role, 24 bytes of turn framing and 22 of the assistant header.
  EXPECT_EQ(request_log_lines().back(), "event=request.rejected code=payload_too_large prompt_bytes=32816");

  const auto count = request_log_lines().size();
  auto bad = prepare_chat_request("{", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "request body is not a valid chat.completions payload: EOF while parsing an object at line 1 column 1");
  // A body that does not parse writes no log line, and its message is the parser's text after a
  // fixed prefix.
  EXPECT_EQ(request_log_lines().size(), count);
}

TEST(RequestId, IsAVersion4Uuid) {
  // Lower-case hex in the 8-4-4-4-12 form, with version digit 4 and a variant digit of 8, 9, a or
  // b; two calls must differ.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto a = new_request_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_request_id());
}

TEST(RequestLog, KeepsTheNewest4096Lines) {
  // Lines n=0 to n=4096 overflow the 4096-line capacity by one, so n=0 is dropped and every
  // earlier test's line is pushed out.
  for (int i = 0; i <= 4096; ++i) gateway_log("event=test.fill n=" + std::to_string(i));
  const auto lines = request_log_lines();
  ASSERT_EQ(lines.size(), request_log_capacity);
  EXPECT_EQ(lines.front(), "event=test.fill n=1");
  EXPECT_EQ(lines.back(), "event=test.fill n=4096");
}

}  // namespace
}  // namespace cvn::gateway
