#pragma once
// Pieces of compact JSON text shared by the canonical writer and the record
// writers: string escapes, integers, doubles and whole generic values. They
// append to the caller's buffer and never fail.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cvn {

// A JSON string: `"` and `\` escaped with a backslash; U+0008, U+0009,
// U+000A, U+000C, U+000D as \b \t \n \f \r; every other character below
// U+0020 as \u00 and two lowercase hex digits; everything else, "/", U+007F
// and non-ASCII included, as its bytes unchanged.
void append_json_string(std::string& out, std::string_view text);

// Decimal digits, a minus sign only for a negative value.
void append_json_u64(std::string& out, std::uint64_t v);
void append_json_i64(std::string& out, std::int64_t v);

// The shortest decimal text that reads back as the same double. Magnitudes
// from 1e-5 up to (not including) 1e16, and zero, are written plainly with
// ".0" after a whole value (1.0, -0.0); others as one digit, an optional
// fraction, "e", a sign and the exponent without leading zeros (1e+16,
// 1.5e-7). A NaN or an infinity is written as null.
void append_json_f64(std::string& out, double v);
std::string format_f64(double v);

// Compact JSON of a generic value: no whitespace, object members in byte
// order of their names (the order the value keeps), doubles as
// append_json_f64. Binary and discarded values, which no reader produces,
// are written as null.
void append_compact_json(std::string& out, const nlohmann::json& v);
std::string compact_json(const nlohmann::json& v);

}  // namespace cvn
