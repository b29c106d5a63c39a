/*
 * Tests the JSON text form of job_receipt and its conversions to and from receipt_v2. read_text
 * decodes one receipt from a json_reader and then requires finish() to succeed, while write
 * appends the text form. with_member and array_form make variants of test::sample_receipt_json by
 * editing text. Each case checks either the value read back or the exact error code and detail.
 * The ReceiptV2 tests work on parsed nlohmann::json values, so their errors carry only text.
 */
#include "cvn/types/job_receipt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/receipt_v2.hpp"
#include "receipt_sample.hpp"

namespace cvn {
namespace {

using json = nlohmann::json;

// Decoding must succeed and then finish() must succeed too, so a receipt followed by more text is
// refused. A decode error returns before finish is called.
result<job_receipt, json_error> read_text(std::string_view text) {
  json_reader r(text);
  auto got = decode_job_receipt(r);
  if (!got) return got;
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return got;
}

std::string write(const job_receipt& r) {
  std::string out;
  append_job_receipt(out, r);
  return out;
}

// The sample's compact text with one member's `"name":value` replaced
// (or removed when `with` is empty).
std::string with_member(std::string_view name, std::string_view value, std::string_view with) {
  // The key text includes the value, so callers must pass the value exactly as it appears in the
  // compact sample.
  std::string text = test::sample_receipt_json;
  const std::string key = "\"" + std::string(name) + "\":" + std::string(value);
  const auto at = text.find(key);
  // A miss fails the test and names the key that was not found.
  EXPECT_NE(at, std::string::npos) << key;
  if (with.empty()) {
    // Also drop the comma that joined the member to the next one.
    text.erase(at, key.size() + (text[at + key.size()] == ',' ? 1 : 0));
  } else {
    text.replace(at, key.size(), with);
  }
  return text;
}

// The positional form takes the first values members in job_receipt_fields order from the sample's
// value form, plus the string "extra" for each index past the table. So 16 gives the full receipt,
// 15 drops the last member and 17 adds one.
std::string array_form(std::size_t values) {
  const json v = job_receipt_to_value(test::sample_receipt());
  std::string out = "[";
  for (std::size_t i = 0; i < values; ++i) {
    if (i) out += ',';
    out += i < job_receipt_fields.size() ? v[std::string(job_receipt_fields[i])].dump() : "\"extra\"";
  }
  return out + "]";
}

TEST(JobReceipt, WritesAllMembersInTableOrderAndReadsBackEqual) {
  const job_receipt sample = test::sample_receipt();
  // write must produce exactly the sample's compact text, member order included.
  EXPECT_EQ(write(sample), test::sample_receipt_json);
  auto back = read_text(test::sample_receipt_json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample);

  job_receipt empty;  // empty texts, empty peers, null budgets: still sixteen members
  EXPECT_EQ(write(empty),
            R"({"request_id":"","profile_id":"","preset":"","mode_id":"","cohort_digest":"","peers":[],)"
            R"("started_at":"","ended_at":"","outcome":"","accepted_tokens":0,"verified_tokens":0,)"
            R"("endpoint_seconds":0,"usage_digest":"","budgets":null,"server_signature":"","requester_signature":""})");
  // The empty receipt also round-trips through its own text.
  EXPECT_EQ(*read_text(write(empty)), empty);
}

TEST(JobReceipt, ReadsAcceptedVariants) {
  const job_receipt sample = test::sample_receipt();
  struct variant {
    const char* name;
    std::string text;
    job_receipt want;
  };
  // Expected results for the cases that change the sample's value.
  job_receipt null_budgets = sample;
  null_budgets.budgets = nullptr;
  job_receipt no_peers = sample;
  no_peers.peers.clear();
  // Equal to the sample: a peer read from an array and a peer read from an object with an escaped,
  // reordered key give the same peers.
  job_receipt escaped_role = sample;
  // unknown_member_of_any_kind puts unknown members holding nested objects and arrays before
  // outcome; they are skipped without changing the result.
  const std::vector<variant> cases = {
      {"array_form", array_form(16), sample},
      {"budgets_null", with_member("budgets", R"({"deadline_ms":30000,"max_tokens":256})", R"("budgets":null)"),
       null_budgets},
      {"budgets_members_reversed",
       with_member("budgets", R"({"deadline_ms":30000,"max_tokens":256})",
                   R"("budgets":{"max_tokens":256,"deadline_ms":30000})"),
       sample},
      {"unknown_member_of_any_kind",
       with_member("outcome", R"("stop")", R"("note":{"a":[[[]]]},"x":[{"y":1}],"outcome":"stop")"), sample},
      {"empty_peers", with_member("peers", R"([{"peer_id":"12D3KooWA","installation_id":"inst-a","role":"requester"},{"peer_id":"12D3KooWB","installation_id":"inst-b","role":"server"}])", R"("peers":[])"),
       no_peers},
      {"peer_entries_as_arrays_and_escaped_names",
       with_member("peers", R"([{"peer_id":"12D3KooWA","installation_id":"inst-a","role":"requester"},{"peer_id":"12D3KooWB","installation_id":"inst-b","role":"server"}])",
                   R"("peers":[["12D3KooWA","inst-a","requester"],{"r\u006fle":"server","peer_id":"12D3KooWB","installation_id":"inst-b"}])"),
       escaped_role},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_text(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Budgets read with `max_tokens` first are written with `deadline_ms` first.
  auto reversed = read_text(with_member("budgets", R"({"deadline_ms":30000,"max_tokens":256})",
                                        R"("budgets":{"b":1,"a":2})"));
  ASSERT_TRUE(reversed);
  // Budget members are written with their keys in sorted order, whatever order they were read in.
  EXPECT_NE(write(*reversed).find(R"("budgets":{"a":2,"b":1})"), std::string::npos);
}

TEST(JobReceipt, RefusesBrokenReceipts) {
  struct refusal {
    const char* name;
    std::string text;
    json_errc code;
    std::string detail;
  };
  // Must match the sample's peers text exactly, since with_member finds a member by its name and
  // value.
  const std::string peers_value =
      R"([{"peer_id":"12D3KooWA","installation_id":"inst-a","role":"requester"},{"peer_id":"12D3KooWB","installation_id":"inst-b","role":"server"}])";
  // 200 nested empty arrays. As budgets they pass the recursion limit; as an unknown member they
  // are skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // counter_too_large is 2^64, one past the largest u64, so it is read as a float; the sample's
  // own counter is 2^64 - 1. Numbers written as 1.0 or 1e3 are floats and are refused as counters.
  // A 15-element array is too short, while a 17-element one fails as trailing characters. A
  // capitalised Role is an unknown member, so role counts as missing. When several fields are
  // absent, the error names the first one in table order.
  const std::vector<refusal> cases = {
      {"no_budgets", with_member("budgets", R"({"deadline_ms":30000,"max_tokens":256})", ""),
       json_errc::missing_field, "missing field `budgets`"},
      {"first_absent_in_table_order",
       with_member("requester_signature", R"("")", R"("x":0)").replace(1, 18, ""),
       json_errc::missing_field, "missing field `request_id`"},
      {"only_peers", R"({"peers":[]})", json_errc::missing_field, "missing field `request_id`"},
      {"second_peers", with_member("outcome", R"("stop")", R"("outcome":"stop","peers":[])"),
       json_errc::duplicate_field, "duplicate field `peers`"},
      {"counter_too_large", with_member("accepted_tokens", "18446744073709551615", R"("accepted_tokens":18446744073709551616)"),
       json_errc::invalid_type, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"counter_negative", with_member("accepted_tokens", "18446744073709551615", R"("accepted_tokens":-1)"),
       json_errc::invalid_value, "invalid value: integer `-1`, expected u64"},
      {"counter_fraction", with_member("accepted_tokens", "18446744073709551615", R"("accepted_tokens":1.0)"),
       json_errc::invalid_type, "invalid type: floating point `1.0`, expected u64"},
      {"counter_exponent", with_member("accepted_tokens", "18446744073709551615", R"("accepted_tokens":1e3)"),
       json_errc::invalid_type, "invalid type: floating point `1000.0`, expected u64"},
      {"text_null", with_member("preset", R"("unspecified")", R"("preset":null)"), json_errc::invalid_type,
       "invalid type: null, expected a string"},
      {"array_of_15", array_form(15), json_errc::invalid_length,
       "invalid length 15, expected struct JobReceipt with 16 elements"},
      {"array_of_17", array_form(17), json_errc::trailing_characters, "trailing characters"},
      {"not_a_record", "7", json_errc::invalid_type, "invalid type: integer `7`, expected struct JobReceipt"},
      {"peer_of_two", with_member("peers", peers_value, R"("peers":[["p","i"]])"), json_errc::invalid_length,
       "invalid length 2, expected struct JobReceiptPeer with 3 elements"},
      {"peer_of_four", with_member("peers", peers_value, R"("peers":[["p","i","r","x"]])"),
       json_errc::trailing_characters, "trailing characters"},
      {"capital_role_is_unknown", with_member("peers", peers_value, R"("peers":[{"peer_id":"p","installation_id":"i","Role":"server"}])"),
       json_errc::missing_field, "missing field `role`"},
      {"peers_null", with_member("peers", peers_value, R"("peers":null)"), json_errc::invalid_type,
       "invalid type: null, expected a sequence"},
      {"peers_object", with_member("peers", peers_value, R"("peers":{})"), json_errc::invalid_type,
       "invalid type: map, expected a sequence"},
      {"budgets_200_deep", with_member("budgets", R"({"deadline_ms":30000,"max_tokens":256})", R"("budgets":)" + deep),
       json_errc::recursion_limit, "recursion limit exceeded"},
      {"malformed_unknown", with_member("outcome", R"("stop")", R"("x":[1,"outcome":"stop")"), json_errc::syntax,
       "expected `,` or `]`"},
      {"ends_inside", std::string(test::sample_receipt_json).substr(0, 40), json_errc::eof, "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_text(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
    // Every text error carries a position, and its line is never 0.
    EXPECT_NE(got.error().line, 0u);
  }
  // An unknown member as deep as the budgets above is skipped.
  EXPECT_TRUE(read_text(with_member("outcome", R"("stop")", R"("x":)" + deep + R"(,"outcome":"stop")")));
}

TEST(JobReceipt, OptionalReceiptReadsNullAsNone) {
  // null, with or without surrounding spaces, reads as an empty optional.
  for (const char* text : {"null", " null "}) {
    json_reader r(text);
    auto got = decode_optional_job_receipt(r);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // A cut-off or misspelled null is an error, not an absent receipt.
  for (const char* text : {"nul", "nulx", "n"}) {
    SCOPED_TRACE(text);
    json_reader r(text);
    EXPECT_FALSE(decode_optional_job_receipt(r));
  }
}

TEST(ReceiptV2, ConvertsToAndFromJobReceiptUnchanged) {
  // budgets may hold any JSON: null, integers, a string, a float or nested containers, and each
  // must survive both conversions unchanged.
  std::vector<json> budgets = {nullptr, json(7), json("text"), json(-3), json(0.5),
                               json::parse(R"({"b":[1,{"c":null}],"a":{"z":[],"y":true}})")};
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.dump());
    job_receipt r = test::sample_receipt();
    r.budgets = b;
    // With server_signature cleared, both signatures are empty in the v2 form.
    r.server_signature.clear();
    auto v2 = to_receipt_v2(r);
    ASSERT_TRUE(v2) << v2.error().text();
    EXPECT_EQ(v2->budgets, b);
    EXPECT_EQ(v2->server_signature, "");
    EXPECT_EQ(v2->requester_signature, "");
    ASSERT_EQ(v2->peers.size(), 2u);
    EXPECT_EQ(v2->peers[0].role, "requester");
    EXPECT_EQ(v2->peers[1].peer_id, "12D3KooWB");
    auto back = to_job_receipt(*v2);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r);
  }
  // A float in budgets converts, but has no canonical (signable) form.
  job_receipt r = test::sample_receipt();
  r.budgets = json::object({{"x", 1.5}});
  EXPECT_TRUE(to_receipt_v2(r));
  // canonical_json fails on the float, even though the conversion above succeeds.
  EXPECT_FALSE(canonical_json(job_receipt_to_value(r)));
}

TEST(ReceiptV2, ValueFormHoldsAllSixteenMembers) {
  // A default receipt_v2 still writes all sixteen members, with budgets as null and counters as
  // unsigned numbers.
  const json v = receipt_v2_to_value(receipt_v2{});
  EXPECT_EQ(v.size(), 16u);
  for (auto name : job_receipt_fields) EXPECT_TRUE(v.contains(std::string(name))) << name;
  EXPECT_TRUE(v["budgets"].is_null());
  EXPECT_TRUE(v["accepted_tokens"].is_number_unsigned());
}

TEST(ReceiptV2, RefusesValuesWithTheirTexts) {
  const json base = job_receipt_to_value(test::sample_receipt());
  // Copies base and applies one change, so each case differs from the sample only in the members
  // it names.
  const auto edit = [&](auto&& change) {
    json v = base;
    change(v);
    return v;
  };
  json array15 = json::array();
  // array15 holds the first 15 members in table order, array16 adds the last one and is complete,
  // and array17 has one extra.
  for (std::size_t i = 0; i < 15; ++i) array15.push_back(base[std::string(job_receipt_fields[i])]);
  json array16 = array15;
  array16.push_back(base["requester_signature"]);
  json array17 = array16;
  array17.push_back("extra");

  struct refusal {
    const char* name;
    json value;
    std::string text;
  };
  // When several members are wrong, the first in table order is reported, and a wrong type ahead
  // of a missing field wins: wrong_before_absent reports preset, not the absent request_id.
  // Over-long arrays fail as needing fewer elements, where the text reader reports trailing
  // characters instead.
  const std::vector<refusal> cases = {
      {"lacks_first_and_last", edit([](json& v) { v.erase("request_id"); v.erase("requester_signature"); }),
       "missing field `request_id`"},
      {"wrong_before_absent", edit([](json& v) { v.erase("request_id"); v["preset"] = nullptr; }),
       "invalid type: null, expected a string"},
      {"negative_counter", edit([](json& v) { v["accepted_tokens"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"float_counter", edit([](json& v) { v["endpoint_seconds"] = 2.0; }),
       "invalid type: floating point `2.0`, expected u64"},
      {"first_wrong_by_name", edit([](json& v) { v["accepted_tokens"] = "x"; v["verified_tokens"] = nullptr; }),
       "invalid type: string \"x\", expected u64"},
      {"number_for_record", json(42), "invalid type: integer `42`, expected struct ReceiptV2"},
      {"array_of_15", array15, "invalid length 15, expected struct ReceiptV2 with 16 elements"},
      {"array_of_17", array17, "invalid length 17, expected fewer elements in array"},
      {"peer_is_text", edit([](json& v) { v["peers"] = json::array({"x"}); }),
       "invalid type: string \"x\", expected struct ReceiptPeer"},
      {"peer_lacks_role", edit([](json& v) { v["peers"][0].erase("role"); }), "missing field `role`"},
      {"peer_of_two", edit([](json& v) { v["peers"] = json::array({json::array({"p", "i"})}); }),
       "invalid length 2, expected struct ReceiptPeer with 3 elements"},
      {"peer_of_four", edit([](json& v) { v["peers"] = json::array({json::array({"p", "i", "r", "x"})}); }),
       "invalid length 4, expected fewer elements in array"},
      {"peers_not_array", edit([](json& v) { v["peers"] = json::object(); }), "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_receipt_v2(c.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);  // no position from a parsed value
  }

  auto from_array = decode_receipt_v2(array16);
  ASSERT_TRUE(from_array);
  // All sixteen positional values read back, including the largest u64.
  EXPECT_EQ(from_array->accepted_tokens, 18446744073709551615u);
  // Unknown members are ignored, and an empty peers array is valid.
  auto with_note = decode_receipt_v2(edit([](json& v) { v["note"] = json::array({1}); }));
  ASSERT_TRUE(with_note);
  auto no_peers = decode_receipt_v2(edit([](json& v) { v["peers"] = json::array(); }));
  ASSERT_TRUE(no_peers);
  EXPECT_TRUE(no_peers->peers.empty());

  // job_receipt_from_value gives the same text as decode_receipt_v2 for an over-long array.
  auto job_from_long_array = job_receipt_from_value(array17);
  ASSERT_FALSE(job_from_long_array);
  EXPECT_EQ(job_from_long_array.error().text(), "invalid length 17, expected fewer elements in array");
}

}  // namespace
}  // namespace cvn
