/*
 * Tests the peer wire codec. encode_peer_message writes each peer_message variant as a one-member
 * JSON object keyed by its tag from peer_message_tags, and decode_peer_message reads it back. On
 * failure the decoder returns an error with a json_errc code, exact detail text and a position.
 * every_kind gives one message per variant in tag order, so round trips are checked by variant
 * index, while golden byte cases pin the exact output and refusal cases pin each error. Further
 * tests cover reordered, unknown and deeply nested members, the nesting limit, body record names
 * and peer_error_code parsing.
 */
#include "cvn/types/peer_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cvn/types/peer_error_code.hpp"
#include "receipt_sample.hpp"

namespace cvn {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// Wraps the append-style encoder so tests can compare encoder output directly as a string.
std::string encode(const peer_message& m) {
  std::string out;
  encode_peer_message(m, out);
  return out;
}

// A request without a seed; its encoding is the golden text in WritesGoldenBytes, where the unset
// seed is left out entirely.
inference_request sample_request() {
  inference_request q;
  q.request_id = "r1";
  q.profile_id = "p";
  q.capability_token = "tok";
  q.messages = {{"user", "hi"}};
  q.sampling = {0.7, 1.0, 40, std::nullopt};
  q.max_tokens = 256;
  q.deadline_ms = 30000;
  q.stream = true;
  return q;
}

// One message of every kind, with texts that need escapes.
std::vector<peer_message> every_kind() {
  // Holds a quote, a backslash, a newline, a control byte, DEL, a slash and non-ASCII bytes, so
  // both the escaping writer and the unescaping reader are exercised.
  const std::string tricky = "q\"b\\n\nc\x01 \xC3\xA9\xF0\x9F\x98\x80\x7f/";
  inference_request q = sample_request();
  q.messages.push_back({"", tricky});
  // The largest u64 seed and a tiny negative temperature check that numeric extremes survive a
  // round trip exactly.
  q.sampling.seed = std::numeric_limits<std::uint64_t>::max();
  q.sampling.temperature = -1.5e-7;
  // The entries must follow the order of peer_message_tags, because the round-trip test requires
  // each variant's index() to equal its position.
  return {
      handshake{"1", "peer", "inst", "prof", "llama", "b1", "2026-12-14T10:00:00Z", "n", tricky},
      handshake_ack{false, "", 4294967295u, 0},
      q,
      token_delta{"r1", tricky, 7},
      usage{1, 2, 3, 4},
      stream_error{"r1", "overloaded", "busy", true},
      cancelled{"r1", "user"},
      completed{"r1", "stop", test::sample_receipt()},
      cancel{"r1", ""},
      receipt_ack{"r1"},
      accepted{"r1", 2, 1500},
      control{"ping", "abc"},
  };
}

TEST(PeerMessage, EveryKindRoundTrips) {
  const auto all = every_kind();
  // A new variant without a matching entry here fails this size check first.
  ASSERT_EQ(all.size(), peer_message_tags.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(std::string(peer_message_tags[i]));
    ASSERT_EQ(all[i].index(), i);
    const std::string text = encode(all[i]);
    // rfind with position 0 is a starts-with test: the text must open with the tag as the single
    // outer key and an object body.
    EXPECT_EQ(text.rfind("{\"" + std::string(peer_message_tags[i]) + "\":{", 0), 0u);
    auto back = decode_peer_message(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, all[i]);
    // Re-encoding the decoded value must reproduce the same bytes, so nothing is lost or reordered
    // on the way through.
    EXPECT_EQ(encode(*back), text);
  }
}

TEST(PeerMessage, WritesGoldenBytes) {
  // Expected texts produced with python3 json.dumps(separators=(",", ":"),
  // ensure_ascii=False) from the same values.
  token_delta d{"r\xC3\xA9", "a\"\\\n\x01/\x7f\xC3\xA9\xF0\x9F\x98\x80", 4294967295u};
  const std::vector<std::pair<peer_message, std::string>> cases = {
      {usage{1, 2, 3, 4}, R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"prefill_ms":3,"decode_ms":4}})"},
      {completed{"r1", "stop", std::nullopt}, R"({"completed":{"request_id":"r1","finish_reason":"stop"}})"},
      {d, "{\"token_delta\":{\"request_id\":\"r\xC3\xA9\",\"delta\":\"a\\\"\\\\\\n\\u0001/\x7f\xC3\xA9\xF0\x9F\x98\x80\","
          "\"index\":4294967295}}"},
      {sample_request(),
       R"({"inference_request":{"request_id":"r1","profile_id":"p","capability_token":"tok",)"
       R"("messages":[{"role":"user","content":"hi"}],"sampling":{"temperature":0.7,"top_p":1.0,"top_k":40},)"
       R"("max_tokens":256,"deadline_ms":30000,"stream":true}})"},
      {completed{"r1", "stop", test::sample_receipt()},
       R"({"completed":{"request_id":"r1","finish_reason":"stop","job_receipt":)"s + test::sample_receipt_json +
           "}}"},
  };
  for (const auto& [m, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(encode(m), want);
  }
}

// A NaN temperature is written as null, but the reader wants an f64 there, so such a message
// cannot be read back.
TEST(PeerMessage, WritesNonFiniteDoublesAsNullWhichNoReaderTakes) {
  inference_request q = sample_request();
  q.sampling.temperature = std::nan("");
  const std::string text = encode(q);
  EXPECT_NE(text.find(R"("temperature":null)"), std::string::npos);
  auto back = decode_peer_message(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().detail, "invalid type: null, expected f64");
}

struct peer_message_accepted_case {
  const char* name;
  std::string text;
  peer_message want;
};

TEST(PeerMessage, ReadsEveryAcceptedForm) {
  inference_request seeded = sample_request();
  seeded.sampling.seed = 18446744073709551615u;
  inference_request int_temperature = sample_request();
  int_temperature.sampling.temperature = 1.0;
  int_temperature.messages.clear();
  // 200 brackets open and 200 close, an unknown value the reader must skip without reporting an
  // error.
  const std::string deep_unknown = std::string(200, '[') + std::string(200, ']');
  const std::vector<peer_message_accepted_case> cases = {
      {"members_reordered", R"({"usage":{"decode_ms":4,"prefill_ms":3,"completion_tokens":2,"prompt_tokens":1}})",
       usage{1, 2, 3, 4}},
      {"unknown_members_of_any_kind",
       R"({"usage":{"x":[1,{"y":null}],"prompt_tokens":1,"z":{},"completion_tokens":2,"n":null,"prefill_ms":3,"decode_ms":4}})",
       usage{1, 2, 3, 4}},
      {"unknown_member_200_deep", R"({"receipt_ack":{"extra":)" + deep_unknown + R"(,"request_id":"r1"}})",
       receipt_ack{"r1"}},
      {"whitespace_everywhere", " \r\n\t{ \"control\" : { \"kind\" : \"ping\" , \"nonce\" : \"\" } } \n",
       control{"ping", ""}},
      {"escaped_tag", R"({"\u0075sage":[1,2,3,4]})", usage{1, 2, 3, 4}},
      {"receipt_ack_array", R"({"receipt_ack":["r1"]})", receipt_ack{"r1"}},
      {"completed_array_without_receipt", R"({"completed":["r1","stop"]})", completed{"r1", "stop", std::nullopt}},
      {"completed_array_null_receipt", R"({"completed":["r1","stop",null]})", completed{"r1", "stop", std::nullopt}},
      {"completed_null_receipt", R"({"completed":{"request_id":"r1","finish_reason":"stop","job_receipt":null}})",
       completed{"r1", "stop", std::nullopt}},
      {"seed_null",
       R"({"inference_request":{"request_id":"r1","profile_id":"p","capability_token":"tok","messages":[["user","hi"]],)"
       R"("sampling":{"temperature":0.7,"top_p":1.0,"top_k":40,"seed":null},"max_tokens":256,"deadline_ms":30000,"stream":true}})",
       sample_request()},
      {"seed_max_and_array_sampling",
       R"({"inference_request":["r1","p","tok",[{"content":"hi","role":"user"}],[0.7,1.0,40,18446744073709551615],256,30000,true]})",
       seeded},
      {"integer_double_and_empty_list",
       R"({"inference_request":{"request_id":"r1","profile_id":"p","capability_token":"tok","messages":[],)"
       R"("sampling":{"temperature":1,"top_p":1.0,"top_k":40},"max_tokens":256,"deadline_ms":30000,"stream":true}})",
       int_temperature},
      {"u32_max", R"({"accepted":{"request_id":"","queue_position":4294967295,"eta_ms":0}})",
       accepted{"", 4294967295u, 0}},
      {"empty_error_code", R"({"handshake_ack":{"ok":true,"error_code":"","queue_position":0,"eta_ms":0}})",
       handshake_ack{true, "", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_peer_message(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// An unknown value nested 100000 deep is skipped, whereas nesting inside the receipt is refused at
// 128 levels. The size assertion keeps the whole text within 262144 bytes.
TEST(PeerMessage, SkipsAnUnknownValueNested100000DeepInOneFrame) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text = R"({"receipt_ack":{"x":)" + deep + R"(,"request_id":"r1"}})";
  ASSERT_LE(text.size(), 262144u);
  auto got = decode_peer_message(text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, peer_message{receipt_ack{"r1"}});
}

struct peer_message_refusal {
  const char* name;
  std::string text;
  json_errc code;
  std::string detail;
};

// Replaces the two-member budget object in the sample receipt with `levels` nested empty arrays.
// The total depth is levels + 3 (outer, body and receipt), so 125 gives 128 levels and is refused,
// while 124 gives 127 and reads.
std::string nested_budgets(std::size_t levels) {
  std::string b = std::string(levels, '[') + std::string(levels, ']');
  std::string receipt = test::sample_receipt_json;
  const std::string from = R"({"deadline_ms":30000,"max_tokens":256})";
  // If the sample receipt ever lacks this exact substring, find returns npos and replace throws
  // std::out_of_range.
  receipt.replace(receipt.find(from), from.size(), b);
  return R"({"completed":{"request_id":"r1","finish_reason":"stop","job_receipt":)" + receipt + "}}";
}

// Every refusal must carry the expected code and exact detail, a line of at least 1, and full text
// containing " at line ".
TEST(PeerMessage, RefusesEverythingElse) {
  const std::string tags =
      "one of `handshake`, `handshake_ack`, `inference_request`, `token_delta`, `usage`, `stream_error`, "
      "`cancelled`, `completed`, `cancel`, `receipt_ack`, `accepted`, `control`";
  const std::string usage4 = R"("prompt_tokens":1,"completion_tokens":2,"prefill_ms":3,"decode_ms":4)";
  // An array body with an extra value reports trailing characters rather than a length error, and
  // duplicate members are refused even with equal values. Any number with a fraction or an
  // exponent counts as floating point for u32 fields, so 3e0 is refused.
  const std::vector<peer_message_refusal> cases = {
      {"bare_tag", R"("usage")", json_errc::invalid_type, "invalid type: unit variant, expected newtype variant"},
      {"bare_unknown_string", R"("hello")", json_errc::unknown_variant, "unknown variant `hello`, expected " + tags},
      {"number_document", "42", json_errc::invalid_type, "invalid type: integer `42`, expected enum PeerMessage"},
      {"body_null", R"({"usage":null})", json_errc::invalid_type, "invalid type: null, expected struct Usage"},
      {"body_string", R"({"receipt_ack":"r1"})", json_errc::invalid_type,
       "invalid type: string \"r1\", expected struct ReceiptAck"},
      {"empty_outer", "{}", json_errc::invalid_value, "invalid value: map, expected map with a single key"},
      {"second_outer_member", R"({"usage":{)" + usage4 + R"(},"x":1})", json_errc::invalid_value,
       "invalid value: map, expected map with a single key"},
      {"trailing_characters", R"({"usage":{)" + usage4 + "}} x", json_errc::trailing_characters,
       "trailing characters"},
      {"tag_case", R"({"Usage":{}})", json_errc::unknown_variant, "unknown variant `Usage`, expected " + tags},
      {"duplicate_equal_values", R"({"receipt_ack":{"request_id":"r1","request_id":"r1"}})",
       json_errc::duplicate_field, "duplicate field `request_id`"},
      {"missing_first_in_order", R"({"usage":{"decode_ms":4,"prefill_ms":3}})", json_errc::missing_field,
       "missing field `prompt_tokens`"},
      {"usage_array_short", R"({"usage":[1,2,3]})", json_errc::invalid_length,
       "invalid length 3, expected struct Usage with 4 elements"},
      {"completed_array_short", R"({"completed":["r1"]})", json_errc::invalid_length,
       "invalid length 1, expected struct Completed with 3 elements"},
      {"receipt_ack_array_empty", R"({"receipt_ack":[]})", json_errc::invalid_length,
       "invalid length 0, expected struct ReceiptAck with 1 element"},
      {"array_too_long", R"({"receipt_ack":["r1","r2"]})", json_errc::trailing_characters, "trailing characters"},
      {"sampling_array_of_three",
       R"({"inference_request":["r1","p","t",[],[0.7,1.0,40],1,1,true]})", json_errc::invalid_length,
       "invalid length 3, expected struct Sampling with 4 elements"},
      {"u32_overflow", R"({"usage":[4294967296,2,3,4]})", json_errc::invalid_value,
       "invalid value: integer `4294967296`, expected u32"},
      {"u32_negative", R"({"usage":[-1,2,3,4]})", json_errc::invalid_value, "invalid value: integer `-1`, expected u32"},
      {"u32_fraction", R"({"usage":[1.0,2,3,4]})", json_errc::invalid_type,
       "invalid type: floating point `1.0`, expected u32"},
      {"u32_exponent", R"({"usage":[3e0,2,3,4]})", json_errc::invalid_type,
       "invalid type: floating point `3.0`, expected u32"},
      {"error_code_null", R"({"handshake_ack":{"ok":true,"error_code":null,"queue_position":0,"eta_ms":0}})",
       json_errc::invalid_type, "invalid type: null, expected a string"},
      {"bool_as_number", R"({"stream_error":["r1","c","m",1]})", json_errc::invalid_type,
       "invalid type: integer `1`, expected a boolean"},
      {"messages_null", R"({"inference_request":["r1","p","t",null,[0.7,1.0,40,null],1,1,true]})",
       json_errc::invalid_type, "invalid type: null, expected a sequence"},
      {"chat_message_array_short", R"({"inference_request":["r1","p","t",[["user"]],[0.7,1.0,40,null],1,1,true]})",
       json_errc::invalid_length, "invalid length 1, expected struct ChatMessage with 2 elements"},
      {"negative_seed", R"({"inference_request":["r1","p","t",[],[0.7,1.0,40,-1],1,1,true]})",
       json_errc::invalid_value, "invalid value: integer `-1`, expected u64"},
      {"double_overflow", R"({"inference_request":["r1","p","t",[],[1e999,1.0,40,null],1,1,true]})",
       json_errc::syntax, "number out of range"},
      {"broken_null_receipt", R"({"completed":["r1","stop",nul)", json_errc::eof, "EOF while parsing a value"},
      {"misspelled_null_receipt", R"({"completed":["r1","stop",nulx]})", json_errc::syntax, "expected ident"},
      {"bad_utf8_text", "{\"receipt_ack\":[\"r\xFF\"]}", json_errc::syntax, "invalid UTF-8 in string"},
      {"malformed_unknown_value", R"({"receipt_ack":{"x":[1,"request_id":"r1"}})", json_errc::syntax,
       "expected `,` or `]`"},
      {"nesting_128", nested_budgets(125), json_errc::recursion_limit, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_peer_message(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
    EXPECT_GE(got.error().line, 1u);
    EXPECT_NE(got.error().text().find(" at line "), std::string::npos);
  }
  // 127 levels in all (outer, body, receipt, 124 in budgets) still read.
  EXPECT_TRUE(decode_peer_message(nested_budgets(124)));
}

// Body record names are CamelCase. Tag lookup is case-sensitive, and receipt_ack is at index 9 of
// the tag list.
TEST(PeerMessage, NamesBodyRecords) {
  EXPECT_EQ(wire_message_kind_name(sample_request()), "InferenceRequest");
  EXPECT_EQ(wire_message_kind_name(handshake_ack{}), "HandshakeAck");
  EXPECT_EQ(wire_message_kind_name(control{}), "Control");
  EXPECT_EQ(*peer_message_tag("receipt_ack"), 9u);
  EXPECT_FALSE(peer_message_tag("Receipt_ack"));
}

// An error code may be a bare name or a one-member object whose value is null. Any other member
// value, an empty object, or a number is refused, and unknown names list all eight accepted codes.
TEST(PeerErrorCode, ReadsNamesAndUnitObjects) {
  EXPECT_EQ(*peer_error_code_from_str(json("overloaded")), peer_error_code::overloaded);
  EXPECT_EQ(*peer_error_code_from_str(json::object({{"overloaded", nullptr}})), peer_error_code::overloaded);
  EXPECT_EQ(*peer_error_code_from_str(json("deadline_exceeded")), peer_error_code::deadline_exceeded);
  EXPECT_EQ(peer_error_code_from_str(json("Overloaded")).error().detail,
            "unknown variant `Overloaded`, expected one of `bad_frame`, `replayed_request`, `expired_token`, "
            "`cancelled_by_peer`, `profile_mismatch`, `payload_too_large`, `overloaded`, `deadline_exceeded`");
  EXPECT_EQ(peer_error_code_from_str(json::object({{"overloaded", 1}})).error().detail,
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(peer_error_code_from_str(json::object()).error().code, json_errc::invalid_value);
  EXPECT_EQ(peer_error_code_from_str(json(3)).error().detail, "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace cvn
