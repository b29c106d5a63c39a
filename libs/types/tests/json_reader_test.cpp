/*
 * Tests the strict JSON reader: parse_json into generic values, error codes and positioned
 * messages, the nesting limit and duplicate policy, skipping without recursion, typed scalar
 * reads, and read_record over a record_shape in object or array form. It also covers value_*
 * checks on parsed values, the expected-names messages, and the writer's format_f64 and
 * compact_json. Most tables pair an input text with the exact value or error text wanted, so any
 * wording change in the reader shows up here.
 */
#include "cvn/types/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "cvn/types/json_writer.hpp"

namespace cvn {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// Non-negative integers parse as unsigned (hence 1u), integers beyond u64 fall back to double, and
// underflow rounds to a subnormal or zero rather than failing.
TEST(JsonReader, ParsesDocumentsIntoGenericValues) {
  struct accepted {
    const char* name;
    std::string text;
    json want;
  };
  const std::vector<accepted> cases = {
      {"whitespace_everywhere", " \t\r\n{ \"a\" :\n[ 1 , true , null ] }\n ",
       json::object({{"a", json::array({1u, true, nullptr})}})},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")", json("\"\\/\b\f\n\r\tA\xC3\xA9")},
      {"surrogate_pair", R"("\ud83d\ude00")", json("\xF0\x9F\x98\x80")},
      {"escaped_nul", R"("a\u0000b")", json("a\0b"s)},
      {"raw_utf8", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", json("\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"u64_max", "18446744073709551615", json(std::uint64_t{18446744073709551615u})},
      {"i64_min", "-9223372036854775808", json(std::numeric_limits<std::int64_t>::min())},
      {"beyond_u64_is_double", "18446744073709551616", json(18446744073709551616.0)},
      {"fraction", "-1.25", json(-1.25)},
      {"exponent", "1E+2", json(100.0)},
      {"underflow_to_subnormal", "5e-324", json(5e-324)},
      {"underflow_to_zero", "1e-400", json(0.0)},
      {"empty_containers", "[{},[]]", json::array({json::object(), json::array()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_json(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // nlohmann::json compares numbers across integer and float types by value, so this type check
    // is what shows that u64 max stays unsigned and 18446744073709551616 becomes a float.
    EXPECT_EQ(got->type(), c.want.type());
  }
}

struct json_reader_refusal {
  const char* name;
  std::string text;
  json_errc code;
  // The column is the zero-based byte offset within the line where the reader stopped: for "[1,]"
  // it is 3, where the `]` sits.
  std::string want;  // the whole text, position included
};

TEST(JsonReader, RefusesMalformedText) {
  // Errors split by kind: input that ends early is eof, bad bytes are syntax, extra values are
  // trailing_characters. So "1." ends as eof but "1e400" is a syntax error, while "1e-400" is
  // accepted as zero.
  const std::vector<json_reader_refusal> cases = {
      {"empty", "", json_errc::eof, "EOF while parsing a value at line 1 column 0"},
      {"open_object", "{", json_errc::eof, "EOF while parsing an object at line 1 column 1"},
      {"open_array", "[1,", json_errc::eof, "EOF while parsing a list at line 1 column 3"},
      {"open_string", "\"ab", json_errc::eof, "EOF while parsing a string at line 1 column 3"},
      {"array_trailing_comma", "[1,]", json_errc::syntax, "trailing comma at line 1 column 3"},
      {"object_trailing_comma", R"({"a":1,})", json_errc::syntax, "trailing comma at line 1 column 7"},
      {"missing_colon", R"({"a" 1})", json_errc::syntax, "expected `:` at line 1 column 5"},
      {"missing_comma", "[1 2]", json_errc::syntax, "expected `,` or `]` at line 1 column 3"},
      {"key_not_string", "{1:2}", json_errc::syntax, "key must be a string at line 1 column 1"},
      {"leading_zero", "01", json_errc::syntax, "invalid number at line 1 column 1"},
      {"bare_point", "1.", json_errc::eof, "EOF while parsing a value at line 1 column 2"},
      {"bare_minus", "-x", json_errc::syntax, "invalid number at line 1 column 1"},
      {"plus_sign", "+1", json_errc::syntax, "expected value at line 1 column 0"},
      {"broken_null", "nul", json_errc::eof, "EOF while parsing a value at line 1 column 3"},
      {"wrong_literal", "nulx", json_errc::syntax, "expected ident at line 1 column 3"},
      {"raw_control", "\"a\x01\"", json_errc::syntax,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"unknown_escape", R"("\x")", json_errc::syntax, "invalid escape at line 1 column 2"},
      {"short_hex_escape", R"("\u12g4")", json_errc::syntax, "invalid escape at line 1 column 5"},
      {"lone_leading_surrogate", R"("\ud800x")", json_errc::syntax,
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"lone_trailing_surrogate", R"("\udc00")", json_errc::syntax,
       "unpaired trailing surrogate in hex escape at line 1 column 7"},
      {"invalid_utf8_byte", "\"\xFF\"", json_errc::syntax, "invalid UTF-8 in string at line 1 column 1"},
      {"overlong_utf8", "\"\xC0\xAF\"", json_errc::syntax, "invalid UTF-8 in string at line 1 column 1"},
      {"utf8_surrogate", "\"\xED\xA0\x80\"", json_errc::syntax, "invalid UTF-8 in string at line 1 column 1"},
      {"truncated_utf8", "\"\xE2\x82\"", json_errc::syntax, "invalid UTF-8 in string at line 1 column 1"},
      {"trailing_value", "1 2", json_errc::trailing_characters, "trailing characters at line 1 column 2"},
      {"duplicate_member", R"({"a":1,"a":1})", json_errc::duplicate_field,
       "duplicate field `a` at line 1 column 11"},
      {"double_overflow", "1e400", json_errc::syntax, "number out of range at line 1 column 0"},
      {"position_on_third_line", "[1,\n 2,\n x]", json_errc::syntax, "expected value at line 3 column 1"},
      {"position_at_line_start", "[1,\nx]", json_errc::syntax, "expected value at line 2 column 0"},
      {"column_counts_bytes", "[\"\xC3\xA9\", x]", json_errc::syntax, "expected value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_json(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Builds `levels` nested containers, alternating arrays at even depths and single-member objects
// at odd depths, around `inner` or 0. For example nested(3) gives [{"k":[0]}].
std::string nested(std::size_t levels, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner.empty() ? "0" : inner;
  for (std::size_t i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
  return s;
}

// Depth counts containers: 127 open containers parse, and one more fails with recursion_limit.
TEST(JsonReader, NestsAtMost127Levels) {
  EXPECT_TRUE(parse_json(nested(127)));
  auto deep = parse_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, json_errc::recursion_limit);
  EXPECT_EQ(deep.error().detail, "recursion limit exceeded");
}

TEST(JsonReader, KeepsTheLaterOfRepeatedMembersWhenAsked) {
  const auto keep = json_duplicates::keep_last;
  // With keep_last the later value wins at every level; "b.c" goes from an array to an object.
  auto v = parse_json(R"({"a":1,"b":{"c":[1],"c":{"d":2}},"a":"x"})", json_reader::default_max_depth, keep);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":"x","b":{"c":{"d":2}}})"));
  // The depth limit still holds, for the replaced value too.
  EXPECT_EQ(parse_json("{\"a\":" + nested(127) + ",\"a\":1}", json_reader::default_max_depth, keep).error().code,
            json_errc::recursion_limit);
  // Without the third argument, duplicates are refused.
  EXPECT_EQ(parse_json(R"({"a":1,"a":1})").error().code, json_errc::duplicate_field);
}

TEST(JsonReader, SkipsValuesOfAnyDepthWithoutRecursion) {
  // 100,000 levels inside 256 KiB: far beyond the depth budget and deep
  // enough to overflow the stack of a recursive skipper.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  json_reader r(deep);
  // skip_value consumes one whole value and finish then accepts the end of input.
  ASSERT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());

  const std::string mixed = nested(5000, R"({"a":[1,-2.5e3,"x\"y",true,false,null,{}]})") + " 7";
  json_reader m(mixed);
  // Skipping stops right after the value, so the next typed read skips the space and finds 7.
  ASSERT_TRUE(m.skip_value());
  auto seven = m.read_u64();
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7u);
}

TEST(JsonReader, SkippingStillChecksSyntax) {
  // Only codes are checked here; `want` is left empty. Inside an array "[1.]" is a syntax error
  // because `]` follows the point, whereas "1." alone ends as eof.
  const std::vector<json_reader_refusal> cases = {
      {"never_closed", std::string(300, '['), json_errc::eof, ""},
      {"trailing_comma", "[1,[2,]]", json_errc::syntax, ""},
      {"bad_string", "[\"\\q\"]", json_errc::syntax, ""},
      {"bad_utf8", "{\"k\":\"\xFF\"}", json_errc::syntax, ""},
      {"object_without_colon", "{\"k\" 1}", json_errc::syntax, ""},
      {"mismatched_close", "[1}", json_errc::syntax, ""},
      {"bad_number", "[1.]", json_errc::syntax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json_reader r(c.text);
    auto got = r.skip_value();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
  }
}

TEST(JsonReader, ReadsUnsignedIntegersOfEachWidth) {
  struct width_case {
    const char* text;
    unsigned bits;
    std::uint64_t want;
  };
  // read_unsigned takes a bit width and accepts 0 to 2^bits − 1, after any leading whitespace.
  for (const auto& c : std::vector<width_case>{{"255", 8, 255},
                                               {"65535", 16, 65535},
                                               {"4294967295", 32, 4294967295u},
                                               {"18446744073709551615", 64, 18446744073709551615u},
                                               {"0", 8, 0},
                                               {" \n 12", 32, 12}}) {
    SCOPED_TRACE(c.text);
    json_reader r(c.text);
    auto got = r.read_unsigned(c.bits);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }

  struct refused_width {
    const char* text;
    unsigned bits;
    json_errc code;
    std::string detail;
  };
  // Out-of-range and negative integers are invalid_value, while any float is invalid_type, even
  // 7.0. The detail shows the float as reread, so 1e3 prints as 1000.0. Text beyond u64 parses as
  // a float and so is invalid_type too.
  for (const auto& c : std::vector<refused_width>{
           {"256", 8, json_errc::invalid_value, "invalid value: integer `256`, expected u8"},
           {"-1", 8, json_errc::invalid_value, "invalid value: integer `-1`, expected u8"},
           {"7.0", 8, json_errc::invalid_type, "invalid type: floating point `7.0`, expected u8"},
           {"4294967296", 32, json_errc::invalid_value, "invalid value: integer `4294967296`, expected u32"},
           {"1e3", 32, json_errc::invalid_type, "invalid type: floating point `1000.0`, expected u32"},
           {"18446744073709551616", 64, json_errc::invalid_type,
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
           {"\"7\"", 64, json_errc::invalid_type, "invalid type: string \"7\", expected u64"},
           {"null", 16, json_errc::invalid_type, "invalid type: null, expected u16"},
           {"true", 64, json_errc::invalid_type, "invalid type: boolean `true`, expected u64"},
           {"[1]", 64, json_errc::invalid_type, "invalid type: sequence, expected u64"},
           {"{}", 64, json_errc::invalid_type, "invalid type: map, expected u64"},
       }) {
    SCOPED_TRACE(c.text);
    json_reader r(c.text);
    auto got = r.read_unsigned(c.bits);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.detail);
    EXPECT_EQ(got.error().line, 1u);
  }
}

TEST(JsonReader, ReadsScalarsStrictly) {
  json_reader r(R"(["a\"b", true, 1, -2.5, null, "x"])");
  // The argument names what was expected, for the error text if the value is not an array.
  ASSERT_TRUE(r.enter_array("a sequence"));
  bool first = true;
  // next_element updates `first` and yields true while another element follows and false at the
  // closing bracket, consuming the separators on the way.
  ASSERT_TRUE(*r.next_element(first));
  EXPECT_EQ(*r.read_string(), "a\"b");
  ASSERT_TRUE(*r.next_element(first));
  EXPECT_EQ(*r.read_bool(), true);
  ASSERT_TRUE(*r.next_element(first));
  // read_f64 takes an integer token too, unlike the unsigned readers, which refuse floats.
  EXPECT_EQ(*r.read_f64(), 1.0);  // an integer reads as a double
  ASSERT_TRUE(*r.next_element(first));
  EXPECT_EQ(*r.read_f64(), -2.5);
  ASSERT_TRUE(*r.next_element(first));
  EXPECT_EQ(*r.read_null(), true);
  ASSERT_TRUE(*r.next_element(first));
  // read_null yields false without consuming a non-null value.
  EXPECT_EQ(*r.read_null(), false);  // not null: left for the next read
  // A failed typed read also leaves the value in place, so read_string still gets "x" afterwards.
  auto bool_from_string = r.read_bool();
  ASSERT_FALSE(bool_from_string);
  EXPECT_EQ(bool_from_string.error().detail, "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(*r.read_string(), "x");
  EXPECT_FALSE(*r.next_element(first));
  EXPECT_TRUE(r.finish());

  for (const char* text : {"null", "1", "true", "[]", "{}"}) {
    SCOPED_TRACE(text);
    json_reader s(text);
    auto got = s.read_string();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, json_errc::invalid_type);
  }
}

// A small record: `name` text, `count` u32, `note` optional text.
constexpr std::array<std::string_view, 3> pair_fields = {"name", "count", "note"};
// Only `note` may be left out, as RefusesBrokenRecords shows; 0b100 sets just bit 2, the index of
// `note` in pair_fields.
constexpr record_shape pair_shape{"Pair", pair_fields, 0b100, 0};

struct pair {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
};

result<pair, json_error> read_pair(std::string_view text) {
  json_reader r(text);
  pair p;
  // read_record calls back with the field's index in pair_fields, matched by member name in object
  // form or by position in array form. The callback must read exactly that field's value from the
  // same reader.
  auto ok = read_record(r, pair_shape, [&](std::size_t i) -> result<void, json_error> {
    switch (i) {
      case 0: {
        auto s = r.read_string();
        if (!s) return unexpected(std::move(s).error());
        p.name = std::move(*s);
        return {};
      }
      case 1: {
        auto n = r.read_u32();
        if (!n) return unexpected(std::move(n).error());
        p.count = *n;
        return {};
      }
      default: {
        // The optional field is read null-first: read_null leaves a non-null value for
        // read_string.
        auto is_null = r.read_null();
        if (!is_null) return unexpected(std::move(is_null).error());
        if (*is_null) return {};
        auto s = r.read_string();
        if (!s) return unexpected(std::move(s).error());
        p.note = std::move(*s);
        return {};
      }
    }
  });
  if (!ok) return unexpected(std::move(ok).error());
  // finish refuses anything after the record, so a record followed by more text fails here.
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return p;
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  struct accepted {
    const char* name;
    const char* text;
    std::string want_name;
    std::uint32_t want_count;
    std::optional<std::string> want_note;
  };
  for (const auto& c : std::vector<accepted>{
           {"object", R"({"name":"a","count":1,"note":"n"})", "a", 1, "n"},
           {"any_order", R"({"count":2,"name":"b"})", "b", 2, std::nullopt},
           {"optional_null", R"({"note":null,"name":"c","count":3})", "c", 3, std::nullopt},
           {"unknown_skipped", R"({"x":[[{"y":null}]],"name":"d","count":4,"Name":5})", "d", 4, std::nullopt},
           {"escaped_member_name", R"({"n\u0061me":"e","count":5})", "e", 5, std::nullopt},
           {"array", R"(["f",6,"m"])", "f", 6, "m"},
           {"array_optional_null", R"(["g",7,null])", "g", 7, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    auto got = read_pair(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->count, c.want_count);
    EXPECT_EQ(got->note, c.want_note);
  }
}

TEST(JsonRecord, RefusesBrokenRecords) {
  // A missing field is reported by the first absent one in field order, not by input order.
  // Duplicates are refused even with equal values or nulls. Unknown members are still
  // syntax-checked while skipped.
  const std::vector<json_reader_refusal> cases = {
      {"missing_first_in_order", R"({"note":"x"})", json_errc::missing_field, "missing field `name`"},
      {"missing_later", R"({"name":"x"})", json_errc::missing_field, "missing field `count`"},
      {"duplicate_equal_values", R"({"name":"x","name":"x","count":1})", json_errc::duplicate_field,
       "duplicate field `name`"},
      {"duplicate_nulls", R"({"note":null,"note":null,"name":"x","count":1})", json_errc::duplicate_field,
       "duplicate field `note`"},
      {"array_short", R"(["x",1])", json_errc::invalid_length,
       "invalid length 2, expected struct Pair with 3 elements"},
      {"array_long", R"(["x",1,null,4])", json_errc::trailing_characters, "trailing characters"},
      {"not_a_record", R"("x")", json_errc::invalid_type, "invalid type: string \"x\", expected struct Pair"},
      {"null_record", "null", json_errc::invalid_type, "invalid type: null, expected struct Pair"},
      {"wrong_member_type", R"({"name":1,"count":1})", json_errc::invalid_type,
       "invalid type: integer `1`, expected a string"},
      {"malformed_unknown", R"({"x":[1,"name":"a","count":1})", json_errc::syntax, "expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_pair(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().detail, c.want);
    // Lines are counted from 1, so a zero line would mean no position was attached.
    EXPECT_NE(got.error().line, 0u);
  }
}

TEST(JsonValueReaders, DescribeAndCheckParsedValues) {
  // Floats are always shown with a fraction or exponent (2.0), and strings are quoted with JSON
  // escapes.
  EXPECT_EQ(describe_json_value(json(nullptr)), "null");
  EXPECT_EQ(describe_json_value(json(false)), "boolean `false`");
  EXPECT_EQ(describe_json_value(json(-7)), "integer `-7`");
  EXPECT_EQ(describe_json_value(json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_json_value(json("a\"\\\n")), R"(string "a\"\\\n")");
  EXPECT_EQ(describe_json_value(json::array()), "sequence");
  EXPECT_EQ(describe_json_value(json::object()), "map");

  EXPECT_EQ(*value_unsigned(json(255u), 8), 255u);
  // value_unsigned accepts a signed integer that is non-negative, and rejects negative values as
  // invalid_value.
  EXPECT_EQ(*value_unsigned(json(std::int64_t{3}), 8), 3u);
  EXPECT_EQ(value_unsigned(json(256u), 8).error().text(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value_unsigned(json(-1), 64).error().text(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(value_unsigned(json(2.0), 64).error().text(), "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(value_string(json(nullptr)).error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(value_bool(json(1)).error().text(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(*value_f64(json(1)), 1.0);
  EXPECT_EQ(value_f64(json("1")).error().text(), "invalid type: string \"1\", expected f64");
}

TEST(JsonMessages, ListExpectedNames) {
  constexpr std::array<std::string_view, 1> one = {"openai-chat-v1"};
  constexpr std::array<std::string_view, 2> two = {"cpu", "vulkan"};
  constexpr std::array<std::string_view, 3> three = {"a", "b", "c"};
  // One name is quoted alone, two are joined by "or", and three or more get "one of" with commas.
  EXPECT_EQ(expected_names(one), "`openai-chat-v1`");
  EXPECT_EQ(expected_names(two), "`cpu` or `vulkan`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant_error("metal", two).detail, "unknown variant `metal`, expected `cpu` or `vulkan`");
  // A count of one takes the singular "element".
  EXPECT_EQ(struct_with_elements("ReceiptAck", 1), "struct ReceiptAck with 1 element");
}

TEST(JsonWriter, WritesShortestDoubles) {
  // Doubles are written in the shortest form that reads back exactly. Integral values keep ".0",
  // and the exponent form starts at 1e16 and below about 1e-5 (0.00001 stays decimal, 1.5e-7 does
  // not). Non-finite values become null.
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},         {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.1, "0.1"},
      {0.7, "0.7"},         {1e-5, "0.00001"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},      {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e+300"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_f64(v), want);
    if (std::isfinite(v)) {
      auto back = parse_json(format_f64(v));
      ASSERT_TRUE(back);
      // The sign bit is checked separately because -0.0 == 0.0 would pass the equality below even
      // with the sign lost.
      EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(v));
      EXPECT_EQ(back->get<double>(), v);
    }
  }
}

TEST(JsonWriter, WritesCompactGenericValues) {
  auto v = parse_json(R"({"b":[1,-2,0.5,"\u0001"],"a":{"d":null,"c":true}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact_json(*v), R"({"a":{"c":true,"d":null},"b":[1,-2,0.5,"\u0001"]})");
}

}  // namespace
}  // namespace cvn
