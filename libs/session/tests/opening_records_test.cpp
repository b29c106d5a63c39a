/*
 * Tests the opening-handshake records (offer, accept, reject, lease and pin carrier). Each record
 * is turned into a JSON value, written as compact text with sorted keys, and read back, both from
 * the object form and from the positional array form. The tests also cover which records skip or
 * refuse unknown members, how wide integer members may be, the two accepted spellings of an
 * enumerated member, what happens when a key repeats, and the classifiers that tell incoming
 * frames apart by their member names. The helpers build one fixed record of each kind, and every
 * test compares against these.
 */
#include "cvn/session/opening_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cvn/types/json_writer.hpp"

namespace cvn::session {
namespace {

using json = nlohmann::json;

// Small records with short texts; the expected wire bytes below come from
// Python's json.dumps(o, separators=(",", ":"), sort_keys=True).
session_offer some_offer() {
  // The golden text fixes the aggregate order: budget {8, 600, 4096} is max_endpoints 8,
  // max_endpoint_seconds 600 and max_output_tokens 4096, and the last two texts are profile_id and
  // generation_params_hash.
  return {"vd-1", "cvn-cooperative-v1", execution_preset::verified, {8, 600, 4096}, engine_backend::vulkan, "cvn1:p",
          "h"};
}
session_accept some_accept() {
  // Budget {1, 2, 3} reads as endpoints 1, seconds 2 and tokens 3. The engine {cpu, true, 32} is
  // backend, batch_verify and batch_window_max.
  return {"vd-1", "cvn-cooperative-v1", execution_preset::fast, {1, 2, 3}, {engine_backend::cpu, true, 32}};
}
// The three members are session_id, protocol_version and reason.
session_reject some_reject() { return {"vd-1", "cvn-cooperative-v1", session_reject_reason::pin_mismatch}; }
wire_pin_carrier some_pin() {
  // The fields are seq 1 and round 0, then the prompt tokens, deadline_ms 30000, sender and
  // signature. The token 4294967295 is the largest u32, so the round trip shows that a token keeps
  // its full width.
  return {"vd-1", "cvn-cooperative-v1", 1, 0, "cvn1:p", "g", {1, 4294967295u}, "c", "n", 30000, "s", "x=="};
}

json parse(std::string_view text) {
  // When a key repeats, the later value wins, which the repeated-member test relies on. Calling
  // value() assumes the text parses; every caller passes valid JSON.
  return parse_json(text, json_reader::default_max_depth, json_duplicates::keep_last).value();
}

// Each record must serialize to exactly these bytes, so renaming a member or changing how the
// writer orders or spaces its output breaks the match.
TEST(OpeningRecords, WriteCompactBytesInWireOrder) {
  struct golden {
    const char* name;
    json value;
    std::string text;
  };
  const std::vector<golden> cases = {
      {"offer", session_offer_value(some_offer()),
       R"({"budget":{"max_endpoint_seconds":600,"max_endpoints":8,"max_output_tokens":4096},"generation_params_hash":"h",)"
       R"("preset":"verified","profile_id":"cvn1:p","protocol_version":"cvn-cooperative-v1","session_id":"vd-1",)"
       R"("verifier_backend":"vulkan"})"},
      {"accept", session_accept_value(some_accept()),
       R"({"budget":{"max_endpoint_seconds":2,"max_endpoints":1,"max_output_tokens":3},)"
       R"("engine":{"backend":"cpu","batch_verify":true,"batch_window_max":32},"preset":"fast",)"
       R"("protocol_version":"cvn-cooperative-v1","session_id":"vd-1"})"},
      {"reject", session_reject_value(some_reject()),
       R"({"protocol_version":"cvn-cooperative-v1","reason":"pin_mismatch","session_id":"vd-1"})"},
      {"lease", session_lease_value({"p.s"}), R"({"lease":"p.s"})"},
      {"pin_carrier", pin_carrier_value(some_pin()),
       R"({"deadline_ms":30000,"generation_params_hash":"g","nonce":"n","pin_commitment":"c","profile_id":"cvn1:p",)"
       R"("prompt_tokens":[1,4294967295],"protocol_version":"cvn-cooperative-v1","round":0,"sender":"s","seq":1,)"
       R"("session_id":"vd-1","signature":"x=="})"},
  };
  // The loop compares the sorted compact form produced by verify_drafts_to_json. The pin carrier's
  // own writer, checked after the loop, keeps the struct's order instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_drafts_to_json(c.value), c.text);
  }
  // The measuring form keeps declared order.
  EXPECT_EQ(write_pin_carrier(some_pin()),
            R"({"session_id":"vd-1","protocol_version":"cvn-cooperative-v1","seq":1,"round":0,"profile_id":"cvn1:p",)"
            R"("generation_params_hash":"g","prompt_tokens":[1,4294967295],"pin_commitment":"c","nonce":"n",)"
            R"("deadline_ms":30000,"sender":"s","signature":"x=="})");
}

TEST(OpeningRecords, ReadWhatTheyWrite) {
  // Each writer and reader must be inverses over the fixed records.
  EXPECT_EQ(read_session_offer(session_offer_value(some_offer())).value(), some_offer());
  EXPECT_EQ(read_session_accept(session_accept_value(some_accept())).value(), some_accept());
  EXPECT_EQ(read_session_reject(session_reject_value(some_reject())).value(), some_reject());
  EXPECT_EQ(read_session_lease(session_lease_value({"p.s"})).value().lease, "p.s");
  EXPECT_EQ(read_pin_carrier(pin_carrier_value(some_pin())).value(), some_pin());
}

// The array form lists the members positionally in declared order, and the nested budget is itself
// an array.
TEST(OpeningRecords, ReadArrayFormsOfExactlyTheirMembers) {
  const std::string budget = R"([8,600,4096])";
  const std::string values = R"("vd-1","cvn-cooperative-v1","verified",)" + budget + R"(,"vulkan","cvn1:p","h")";
  auto seven = read_session_offer(parse("[" + values + "]"));
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(*seven, some_offer());

  // Six elements are one short of the offer's seven, and the detail text names both counts.
  auto six = read_session_offer(parse(R"(["vd-1","cvn-cooperative-v1","verified",[8,600,4096],"vulkan","cvn1:p"])"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().code, json_errc::invalid_length);
  EXPECT_EQ(six.error().detail, "invalid length 6, expected struct SessionOffer with 7 elements");
  // Too many elements is refused with the same error code as too few.
  auto eight = read_session_offer(parse("[" + values + R"(,"extra"])"));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().code, json_errc::invalid_length);
}

// Offer, accept, reject, budget and engine disclosure skip unknown members. The pin carrier and
// the lease refuse them.
TEST(OpeningRecords, ExtraMembersAreSkippedOrRefusedByTheRecordsRule) {
  const auto with_extra = [](json v) {
    v["zz_extra"] = 1;
    return v;
  };
  EXPECT_EQ(read_session_offer(with_extra(session_offer_value(some_offer()))).value(), some_offer());
  EXPECT_EQ(read_session_accept(with_extra(session_accept_value(some_accept()))).value(), some_accept());
  EXPECT_EQ(read_session_reject(with_extra(session_reject_value(some_reject()))).value(), some_reject());
  EXPECT_TRUE(
      read_session_budget(json{{"max_endpoints", 1}, {"max_endpoint_seconds", 2}, {"max_output_tokens", 3}, {"x", 0}}));
  EXPECT_TRUE(
      read_engine_disclosure(json{{"backend", "cpu"}, {"batch_verify", false}, {"batch_window_max", 1}, {"x", 0}}));

  auto pin = read_pin_carrier(with_extra(pin_carrier_value(some_pin())));
  ASSERT_FALSE(pin);
  // Calling rfind with position 0 and comparing the result to 0 checks that the detail starts with
  // this text; the rest lists the other expected fields.
  EXPECT_EQ(pin.error().detail.rfind("unknown field `zz_extra`, expected one of `session_id`", 0), 0u)
      << pin.error().detail;
  auto lease = read_session_lease(json{{"lease", "p.s"}, {"peer", "x"}});
  ASSERT_FALSE(lease);
  // The lease's only member is named in the refusal.
  EXPECT_EQ(lease.error().detail, "unknown field `peer`, expected `lease`");
  // A lease given as a number is refused as a wrong type, not as a wrong value.
  auto number = read_session_lease(json{{"lease", 7}});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().code, json_errc::invalid_type);
}

// The cases cover both ends of the range for deadline_ms. 4294967295 reads, 4294967296 and -1 are
// refused as invalid values, and 7.0 and 7e0 are refused as the wrong type because they parse as
// floating-point numbers even though they are whole.
TEST(OpeningRecords, IntegerMembersKeepTheirWidth) {
  struct width_case {
    const char* name;
    std::string deadline;  // the pin carrier's u32 `deadline_ms`
    std::optional<json_errc> refused;
  };
  for (const auto& c : std::vector<width_case>{{"u32_max", "4294967295", std::nullopt},
                                               {"u32_max_plus_one", "4294967296", json_errc::invalid_value},
                                               {"negative", "-1", json_errc::invalid_value},
                                               {"integral_float", "7.0", json_errc::invalid_type},
                                               {"exponent", "7e0", json_errc::invalid_type}}) {
    SCOPED_TRACE(c.name);
    auto v = pin_carrier_value(some_pin());
    // Only deadline_ms is replaced, so any refusal comes from that member alone.
    v["deadline_ms"] = parse(c.deadline);
    auto got = read_pin_carrier(v);
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->deadline_ms, 4294967295u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.refused);
    }
  }
  // u64 members take the whole 64-bit range.
  auto v = pin_carrier_value(some_pin());
  // 18446744073709551615 is 2^64 - 1. The seq member must hold it without loss.
  v["seq"] = parse("18446744073709551615");
  EXPECT_EQ(read_pin_carrier(v).value().seq, UINT64_MAX);
}

// An enumerated member reads either as its text or as an object holding that name mapped to null.
TEST(OpeningRecords, EnumeratedMembersTakeTextOrUnitObject) {
  const auto reason = [](std::string_view form) {
    return read_session_reject(
        parse(R"({"session_id":"vd-1","protocol_version":"cvn-cooperative-v1","reason":)" + std::string(form) + "}"));
  };
  EXPECT_EQ(reason(R"("pin_mismatch")").value().reason, session_reject_reason::pin_mismatch);
  EXPECT_EQ(reason(R"({"pin_mismatch":null})").value().reason, session_reject_reason::pin_mismatch);
  // Variant names match case-sensitively. The error lists the expected variants, among them
  // content_carriage_refused.
  auto upper = reason(R"("PIN_MISMATCH")");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().code, json_errc::unknown_variant);
  EXPECT_NE(upper.error().detail.find("`content_carriage_refused`"), std::string::npos);
  // In the object form the payload must be null. A payload of 1 is refused.
  EXPECT_FALSE(reason(R"({"pin_mismatch":1})"));
}

TEST(OpeningRecords, ARepeatedMemberReadsWithTheLaterValue) {
  // This works only because the parse helper keeps the last duplicate. The reader itself sees a
  // single lease member.
  auto got = read_session_lease(parse(R"({"lease":"first","lease":"second"})"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->lease, "second");
}

// A pin frame needs both pin_commitment and prompt_tokens as object keys. An array holding those
// strings does not count.
TEST(OpeningRecords, ReceiversTellFramesApartByMemberNames) {
  EXPECT_TRUE(match_pin_field(json{{"pin_commitment", 1}, {"prompt_tokens", 1}}));
  EXPECT_FALSE(match_pin_field(json{{"pin_commitment", 1}}));
  EXPECT_FALSE(match_pin_field(json::array({"pin_commitment", "prompt_tokens"})));
  EXPECT_TRUE(match_lease_field(json{{"lease", 0}}));
  // When both engine and reason are present, engine decides, so the reply is an accept. Reason
  // alone makes it a reject, and an empty object or any array is other.
  EXPECT_EQ(classify_offer_reply(json{{"engine", 0}, {"reason", 0}}), offer_reply_kind::accept);
  EXPECT_EQ(classify_offer_reply(json{{"reason", 0}}), offer_reply_kind::reject);
  EXPECT_EQ(classify_offer_reply(json::object()), offer_reply_kind::other);
  EXPECT_EQ(classify_offer_reply(json::array()), offer_reply_kind::other);
}

}  // namespace
}  // namespace cvn::session
