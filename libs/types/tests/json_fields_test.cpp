/*
 * Tests the helpers that put typed fields into nlohmann::json objects, and the fixed texts for
 * session-record and generation-params errors. Each case builds an object through the helpers and
 * compares it with compact or canonical output, which pins member order, null handling and
 * replacement exactly.
 */
#include "cvn/types/json_fields.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cvn/types/canonical_json.hpp"
#include "cvn/types/json_writer.hpp"

namespace cvn {
namespace {

using json = nlohmann::json;

// Only NaN and the two infinities become JSON null; every finite value, including negative zero
// and the smallest subnormal, stays a number.
TEST(JsonFields, PutsF64AsNullOnlyForNaNAndInfinities) {
  const std::vector<std::pair<double, bool>> cases = {
      {std::numeric_limits<double>::quiet_NaN(), true},
      {std::numeric_limits<double>::infinity(), true},
      {-std::numeric_limits<double>::infinity(), true},
      {0.0, false},
      {-0.0, false},
      {std::numeric_limits<double>::denorm_min(), false},
      {1.5, false},
  };
  for (const auto& [v, is_null] : cases) {
    // SCOPED_TRACE prints the failing value with each assertion, since all cases share one loop.
    SCOPED_TRACE(v);
    json obj = json::object();
    map_put_f64(obj, "x", v);
    ASSERT_TRUE(obj.contains("x"));
    EXPECT_EQ(obj["x"].is_null(), is_null);
    if (!is_null) {
      // Negative zero compares equal to positive zero here, so this check cannot tell whether the
      // sign survived.
      EXPECT_EQ(obj["x"].get<double>(), v);
    }
  }
}

// The helpers are called in an order unrelated to the key order, so the expected text shows that
// output is sorted by key bytes, not by insertion.
TEST(JsonFields, WritesMembersInByteOrderAndNeverLeavesOneOut) {
  json obj = json::object();
  verifier_value(obj, {engine_backend::vulkan, true, 32});
  pin_provenance_value(obj, pin_provenance{"built-in", "v1", 12, "ab"});
  disclosure_value(obj, carriage_disclosure{true, "shared"});
  budget_value(obj, {2, 60, 512});
  map_put_preset(obj, execution_preset::deep);
  receipt_peers_to_value(obj, std::vector<job_receipt_peer>{{"p", "i", "server"}});
  map_put_opt_str(obj, "none_str", std::nullopt);
  map_put_opt_u32(obj, "none_u32", std::nullopt);
  map_put_opt_u32(obj, "some_u32", 7u);
  map_put_u32_list(obj, "ids", std::vector<std::uint32_t>{3, 1, 4294967295u});
  // Absent optionals are written as explicit null members rather than left out, and list order is
  // kept as given, for example 3, 1, 4294967295.
  EXPECT_EQ(compact_json(obj),
            R"({"budget":{"max_endpoint_seconds":60,"max_endpoints":2,"max_output_tokens":512},)"
            R"("carriage":{"disclosure":"shared","enabled":true},)"
            R"("engine":{"backend":"vulkan","batch_verify":true,"batch_window_max":32},)"
            R"("ids":[3,1,4294967295],"none_str":null,"none_u32":null,)"
            R"("peers":[{"installation_id":"i","peer_id":"p","role":"server"}],)"
            R"("pin":{"pin_hash":"ab","provenance":"built-in","token_count":12,"version":"v1"},)"
            R"("preset":"deep","some_u32":7})");

  // A nullopt pin or disclosure still writes its member, as null.
  json absent = json::object();
  pin_provenance_value(absent, std::nullopt);
  disclosure_value(absent, std::nullopt);
  EXPECT_EQ(compact_json(absent), R"({"carriage":null,"pin":null})");
}

TEST(JsonFields, ReplacesAMemberPutTwice) {
  json obj = json::object();
  map_put_str(obj, "a", "first");
  map_put_u64(obj, "a", 2);
  // The later put replaces the earlier one even when the type changes from string to integer.
  EXPECT_EQ(*canonical_json(obj), R"({"a":2})");
}

TEST(SessionRecordTexts, AreFixed) {
  // The detail string is quoted and escaped inside the message, so the embedded quote appears as
  // \".
  EXPECT_EQ(session_error_text({session_record_errc::prefix_hash_not_hex, "AB\"c"}),
            R"(committed prefix hash must be 64 lowercase hex chars: "AB\"c")");
  EXPECT_EQ(session_error_text({session_record_errc::engine_disclosure_invalid, {}}),
            "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)");
  EXPECT_EQ(session_error_text({session_record_errc::budget_zero, {}}), "session budget fields must all be >= 1");
  EXPECT_EQ(params_error_text({generation_params_errc::not_integral, {}}),
            "sampling parameter is not integral (fail-closed)");
  // A canonical-JSON error nested in a params error is rendered as the params prefix, a colon,
  // then the canonical error's own text.
  EXPECT_EQ(params_error_text({generation_params_errc::canonical, {canonical_json_errc::float_rejected, {}}}),
            "generation-params preimage rejected by canonical JSON: canonical JSON rejected a floating-point number");
}

}  // namespace
}  // namespace cvn
