/*
 * Checks canonical_json and write_canonical_json: object members sorted by raw key bytes at every
 * level, arrays kept in order, the full signed and unsigned 64-bit range, minimal escaping, and
 * refusal of any floating-point value wherever it sits. It also checks that text read by
 * parse_json renders back in canonical form.
 */
#include "cvn/types/canonical_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvn/types/json_reader.hpp"

namespace cvn {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

struct accepted_case {
  const char* name;
  json value;
  std::string want;
};

TEST(CanonicalJson, WritesTheOneByteForm) {
  json nested = json::object();
  // The inner object must be sorted, while the array under "a" must keep its order 3,1,2.
  nested["z"] = json{{"y", 1}, {"x", 2}};
  nested["a"] = json::array({3, 1, 2});
  // UTF-8 byte order equals code point order, so U+FFFF, with lead byte EF, sorts before U+1F600,
  // with lead byte F0. UTF-16 order would put the surrogate pair first.
  json unicode_keys = json::object();
  unicode_keys["\xF0\x9F\x98\x80"] = 1;  // U+1F600
  unicode_keys["\xEF\xBF\xBF"] = 2;      // U+FFFF
  json order = json::object();
  // Byte order puts 'B' (0x42) before '_' (0x5F) before 'a' (0x61), and "a" before "ab" as its
  // prefix, which differs from case-folded order.
  for (const char* k : {"a", "ab", "B", "_"}) order[k] = 0;

  const std::vector<accepted_case> cases = {
      {"sorts_members", json::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
      {"byte_order_not_case_folded", order, R"({"B":0,"_":0,"a":0,"ab":0})"},
      {"code_point_order_not_utf16", unicode_keys, "{\"\xEF\xBF\xBF\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"sorts_every_level_keeps_arrays", nested, R"({"a":[3,1,2],"z":{"x":2,"y":1}})"},
      {"u64_max", json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"i64_min", json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"above_2_53", json(std::uint64_t{9007199254740993u}), "9007199254740993"},
      {"signed_non_negative", json(std::int64_t{5}), "5"},
      {"zero", json(std::uint64_t{0}), "0"},
      {"escapes", json("\0\x1f\x7f/\xC3\xA9"s), "\"\\u0000\\u001f\x7f/\xC3\xA9\""},
      {"short_escapes", json("\"\\\b\t\n\f\r\x0b"), R"("\"\\\b\t\n\f\r\u000b")"},
      {"astral_raw", json("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\""},
      {"empty_string", json(""), R"("")"},
      {"empty_object", json::object(), "{}"},
      {"empty_array", json::array(), "[]"},
      {"null", json(nullptr), "null"},
      {"booleans", json::array({true, false}), "[true,false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = canonical_json(c.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalJson, RefusesEveryFloatAtAnyDepth) {
  json deep = 1.0;
  // Nests the float 50 levels deep, each level an array holding an object, so the refusal must be
  // found far down.
  for (int i = 0; i < 50; ++i) deep = json::array({json::object({{"k", deep}})});
  const std::vector<std::pair<const char*, json>> cases = {
      {"one", json(1.0)},
      {"half", json(0.5)},
      {"exponent", json(1e3)},
      {"integral", json(2.0)},
      {"negative_zero", json(-0.0)},
      {"in_array_after_valid", json::array({1, "x", 0.25})},
      {"in_object", json::object({{"a", 1}, {"b", json::object({{"c", 2.0}})}})},
      {"fifty_levels_down", deep},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto got = canonical_json(value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, canonical_json_errc::float_rejected);
    EXPECT_EQ(display_text(got.error()), "canonical JSON rejected a floating-point number");

    // On refusal, write_canonical_json must not append partial output; the buffer keeps its prior
    // contents.
    std::string buf = "prefix";
    EXPECT_FALSE(write_canonical_json(value, buf));
    EXPECT_EQ(buf, "prefix");
  }
}

TEST(CanonicalJson, AppendsToTheBuffer) {
  std::string buf = "x";
  // The output is appended after the existing "x" rather than replacing it.
  ASSERT_TRUE(write_canonical_json(json::object({{"b", 1}, {"a", 2}}), buf));
  EXPECT_EQ(buf, R"(x{"a":2,"b":1})");
}

TEST(CanonicalJson, MappingErrorCarriesTheWriterMessage) {
  // A binary value has no JSON text form. The failure is reported as mapping, not as a float.
  auto got = canonical_json(json::binary({1, 2}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, canonical_json_errc::mapping);
  // rfind(prefix, 0) == 0 checks that the message starts with the fixed prefix; the writer's own
  // text follows it.
  EXPECT_EQ(display_text(got.error()).rfind("canonical JSON serialization failed: ", 0), 0u);
}

// Read text with the strict reader, render canonically: numbers written as
// integers stay integers; any fraction or exponent is a float and refused.
TEST(CanonicalJson, RendersWhatTheReaderRead) {
  auto v = parse_json(R"( { "b" : [ 1 , -2 , 18446744073709551615 ] , "a" : "\u00e9\ud83d\ude00" } )");
  ASSERT_TRUE(v);
  auto got = canonical_json(*v);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"b\":[1,-2,18446744073709551615]}");

  // "18446744073709551616" is one above the largest u64. parse_json accepts it, but canonical_json
  // refuses it, as it does the fraction and exponent forms.
  for (const char* text : {"2.0", "1e3", "[0.5]", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    auto f = parse_json(text);
    ASSERT_TRUE(f);
    EXPECT_FALSE(canonical_json(*f));
  }
}

}  // namespace
}  // namespace cvn
