/*
 * Parses JSON text with a cursor-based json_reader and builds the error values the rest of the
 * library reports. Callers either pull tokens themselves (peek, read_string, read_unsigned,
 * enter_object with next_key, enter_array with next_element, read_null, finish) or call read_value
 * or parse_json to get a whole nlohmann::json tree; skip_value passes over a value without
 * building anything. Every failure is a json_error with texts such as "invalid type: X, expected
 * Y", and error_here stamps it with the cursor's line and column. Strings are checked for UTF-8
 * and escapes, container nesting is capped by max_depth_, and repeated object names are refused
 * unless the reader was built to accept them.
 */
#include "cvn/types/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>
#include <vector>

#include "cvn/types/json_writer.hpp"
#include "cvn/types/text.hpp"

namespace cvn {

std::string json_error::text() const {
  // A line of 0 means no position was stamped; error_here always sets line to at least 1.
  if (line == 0) return detail;
  std::string out = detail;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// ---- Message helpers ---------------------------------------------------------

std::string describe_json_value(const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: return "null";
    // The phrases match those type_error_here builds from raw text, so an error reads the same
    // whichever path produced it.
    case t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case t::array: return "sequence";
    case t::object: return "map";
    case t::binary: return "byte array";
    case t::discarded: return "discarded value";
  }
  return "value";
}

namespace {

json_error make_error(json_errc code, std::string detail) {
  json_error e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}

// Any width other than 8, 16 or 32 is named u64, matching width_max.
std::string_view width_name(unsigned bits) noexcept {
  switch (bits) {
    case 8: return "u8";
    case 16: return "u16";
    case 32: return "u32";
    default: return "u64";
  }
}

std::uint64_t width_max(unsigned bits) noexcept {
  // Example: 16 bits gives 65535. Widths of 64 or more return the maximum directly, avoiding a
  // shift by 64.
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

}  // namespace

json_error invalid_type_error(std::string_view found, std::string_view expected) {
  return make_error(json_errc::invalid_type,
                    "invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

json_error invalid_value_error(std::string_view found, std::string_view expected) {
  return make_error(json_errc::invalid_value,
                    "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

json_error invalid_length_error(std::size_t found, std::string_view expected) {
  return make_error(json_errc::invalid_length,
                    "invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

json_error missing_field_error(std::string_view field) {
  return make_error(json_errc::missing_field, "missing field `" + std::string(field) + "`");
}

json_error duplicate_field_error(std::string_view field) {
  return make_error(json_errc::duplicate_field, "duplicate field `" + std::string(field) + "`");
}

// Examples: no names gives "no variants", {"a","b"} gives "`a` or `b`", and three names give "one
// of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  const auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

json_error unknown_variant_error(std::string_view name, std::span<const std::string_view> names) {
  return make_error(json_errc::unknown_variant,
                    "unknown variant `" + std::string(name) + "`, expected " + expected_names(names));
}

// Example: ("Peer", 1) gives "struct Peer with 1 element".
std::string struct_with_elements(std::string_view record, std::size_t n) {
  return "struct " + std::string(record) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// ---- Value readers -----------------------------------------------------------

result<std::string, json_error> value_string(const nlohmann::json& v) {
  if (!v.is_string()) return unexpected(invalid_type_error(describe_json_value(v), "a string"));
  return v.get<std::string>();
}

result<bool, json_error> value_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type_error(describe_json_value(v), "a boolean"));
  return v.get<bool>();
}

result<double, json_error> value_f64(const nlohmann::json& v) {
  if (!v.is_number()) return unexpected(invalid_type_error(describe_json_value(v), "f64"));
  return v.get<double>();
}

// Both nlohmann integer kinds are accepted, since a non-negative value may be stored as either. A
// negative or too-wide value is invalid_value; anything else, including a whole float such as 2.0,
// is invalid_type.
result<std::uint64_t, json_error> value_unsigned(const nlohmann::json& v, unsigned bits) {
  const std::string_view name = width_name(bits);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > width_max(bits)) return unexpected(invalid_value_error(describe_json_value(v), name));
    return u;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > width_max(bits)) {
      return unexpected(invalid_value_error(describe_json_value(v), name));
    }
    return static_cast<std::uint64_t>(i);
  }
  return unexpected(invalid_type_error(describe_json_value(v), name));
}

// ---- Text reader -------------------------------------------------------------

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as 1 to 4 bytes. Example: U+00E9 gives 0xC3 0xA9. Lone surrogates never
// reach it, because scan_string refuses them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal text to double when the fast path reports the result out of range:
// an overflow fails, an underflow is taken as the nearest (subnormal or
// zero) double. strtod_l with the C locale keeps "." the decimal point
// whatever locale the program runs under.
std::optional<double> parse_double_slow(std::string_view text) {
  // The C locale is created once, on the first call, and kept for the life of the process. If
  // creating it fails, plain strtod is used, which follows the current locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(text);
  const double v = c_locale ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
  // Only an infinite result is refused. Example: "1e400" fails, while "1e-400" gives 0.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

// JSON allows only these four whitespace bytes; any other byte stops the skip.
void json_reader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// The token is chosen from one byte only. "tru" still reports boolean, and the error appears when
// the literal is read. Leading whitespace is consumed, so the cursor ends on the token.
json_token json_reader::peek() noexcept {
  skip_ws();
  if (at_end()) return json_token::end;
  const char c = cur();
  switch (c) {
    case '{': return json_token::object;
    case '[': return json_token::array;
    case '"': return json_token::string;
    case 't':
    case 'f': return json_token::boolean;
    case 'n': return json_token::null;
    default: return (c == '-' || is_digit(c)) ? json_token::number : json_token::other;
  }
}

json_error json_reader::error_here(json_errc code, std::string detail) const {
  return error_here(make_error(code, std::move(detail)));
}

json_error json_reader::error_here(json_error inner) const {
  const std::size_t end = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  inner.line = line;
  // Bytes of the line read before the cursor, so 0 at a line's start.
  inner.column = end - line_start;
  return inner;
}

json_error json_reader::eof_error(std::string_view what) const {
  return error_here(json_errc::eof, "EOF while parsing " + std::string(what));
}

// Matching bytes are consumed; on a mismatch the cursor stays on the first differing byte, so the
// error points there.
result<void, json_error> json_reader::expect_literal(std::string_view lit) {
  for (char c : lit) {
    if (at_end()) return unexpected(eof_error("a value"));
    if (cur() != c) return unexpected(error_here(json_errc::syntax, "expected ident"));
    ++pos_;
  }
  return {};
}

// The cursor must be on the opening quote. The returned view points into the input when there are
// no escapes, or into scratch_ otherwise, and then stays valid only until the next kept scan. With
// keep false the string is checked but not copied, and callers ignore the view.
result<std::string_view, json_error> json_reader::scan_string(bool keep) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // Fast path: no escapes, the text is returned in place.
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return text_.substr(start, pos_ - 1 - start);
    }
    if (c == '\\') break;
    if (c < 0x20) {
      return unexpected(error_here(json_errc::syntax,
                                   "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // Non-ASCII bytes must start a valid UTF-8 sequence; a length of 0 means invalid, and the
      // whole sequence is stepped over.
      const std::size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return unexpected(error_here(json_errc::syntax, "invalid UTF-8 in string"));
      pos_ += len;
    } else {
      ++pos_;
    }
  }
  if (at_end()) return unexpected(eof_error("a string"));

  // Slow path: decode escapes into the scratch buffer.
  if (keep) scratch_.assign(text_.substr(start, pos_ - start));
  const auto read_hex4 = [&]() -> result<std::uint32_t, json_error> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return unexpected(eof_error("a string"));
      const int h = hex_value(cur());
      if (h < 0) return unexpected(error_here(json_errc::syntax, "invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  while (pos_ < text_.size()) {
    // Copy the run of plain ASCII up to the next byte that needs a look.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++pos_;
    }
    if (keep) scratch_.append(text_.data() + run, pos_ - run);
    if (at_end()) break;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      return unexpected(error_here(json_errc::syntax,
                                   "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return unexpected(error_here(json_errc::syntax, "invalid UTF-8 in string"));
      if (keep) scratch_.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;  // the backslash
    if (at_end()) return unexpected(eof_error("a string"));
    const char e = cur();
    ++pos_;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto hi = read_hex4();
        if (!hi) return unexpected(std::move(hi).error());
        std::uint32_t cp = *hi;
        // A trailing surrogate with no leading one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return unexpected(error_here(json_errc::syntax, "unpaired trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size()) return unexpected(eof_error("a string"));
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return unexpected(error_here(json_errc::syntax, "lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto lo = read_hex4();
          if (!lo) return unexpected(std::move(lo).error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) {
            return unexpected(error_here(json_errc::syntax, "lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        if (keep) append_utf8(scratch_, cp);
        continue;
      }
      default:
        // Steps back so the error column points at the byte after the backslash.
        --pos_;
        return unexpected(error_here(json_errc::syntax, "invalid escape"));
    }
    if (keep) scratch_ += plain;
  }
  return unexpected(eof_error("a string"));
}

// Accepts an optional minus, then 0 or a run of digits not starting with 0, then an optional
// fraction and an optional exponent; "01", "-", "1." and "1e+" fail. Scanning stops at the first
// byte that cannot continue the number, so "12abc" yields "12" and leaves the rest to the caller.
result<std::string_view, json_error> json_reader::scan_number_text() {
  const std::size_t start = pos_;
  const auto bad = [&]() {
    if (at_end()) return eof_error("a value");
    return error_here(json_errc::syntax, "invalid number");
  };
  if (cur() == '-') ++pos_;
  if (at_end() || !is_digit(cur())) return unexpected(bad());
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return unexpected(bad());
  } else {
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && cur() == '.') {
    ++pos_;
    if (at_end() || !is_digit(cur())) return unexpected(bad());
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end() || !is_digit(cur())) return unexpected(bad());
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

result<json_reader::number, json_error> json_reader::scan_number() {
  const std::size_t start = pos_;
  auto t = scan_number_text();
  if (!t) return unexpected(std::move(t).error());
  const std::string_view s = *t;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  number n{};
  // Text with no fraction or exponent is tried as an integer first. Example: "-5" is neg_i64,
  // while "18446744073709551616" does not fit u64 and falls through to f64.
  if (s.find_first_of(".eE") == std::string_view::npos) {
    if (s.front() == '-') {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc{} && r.ptr == last) {
        n.kind = number_kind::neg_i64;
        n.i = i;
        return n;
      }
    } else {
      std::uint64_t u = 0;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc{} && r.ptr == last) {
        n.kind = number_kind::u64;
        n.u = u;
        return n;
      }
    }
    // Beyond 64 bits: read as a double like any other number.
  }
  n.kind = number_kind::f64;
  auto r = std::from_chars(first, last, n.d);
  // When the fast parse is out of range, the slow path decides. On failure the cursor goes back to
  // the number's start, so the error points there.
  if (r.ec == std::errc::result_out_of_range) {
    auto slow = parse_double_slow(s);
    if (!slow) {
      pos_ = start;
      return unexpected(error_here(json_errc::syntax, "number out of range"));
    }
    n.d = *slow;
  } else if (r.ec != std::errc{} || r.ptr != last) {
    pos_ = start;
    return unexpected(error_here(json_errc::syntax, "invalid number"));
  }
  return n;
}

result<std::string, json_error> json_reader::read_string() {
  auto v = read_string_view();
  if (!v) return unexpected(std::move(v).error());
  return std::string(*v);
}

result<std::string_view, json_error> json_reader::read_string_view() {
  if (peek() != json_token::string) return unexpected(type_error_here("a string"));
  return scan_string(true);
}

result<bool, json_error> json_reader::read_bool() {
  if (peek() != json_token::boolean) return unexpected(type_error_here("a boolean"));
  const bool v = cur() == 't';
  if (auto e = expect_literal(v ? "true" : "false"); !e) return unexpected(std::move(e).error());
  return v;
}

result<double, json_error> json_reader::read_f64() {
  if (peek() != json_token::number) return unexpected(type_error_here("f64"));
  auto n = scan_number();
  if (!n) return unexpected(std::move(n).error());
  switch (n->kind) {
    // Integers above 2^53 may round when converted to double.
    case number_kind::u64: return static_cast<double>(n->u);
    case number_kind::neg_i64: return static_cast<double>(n->i);
    case number_kind::f64: return n->d;
  }
  return n->d;
}

result<std::uint64_t, json_error> json_reader::read_unsigned(unsigned bits) {
  const std::string_view name = width_name(bits);
  if (peek() != json_token::number) return unexpected(type_error_here(name));
  const std::size_t start = pos_;
  auto n = scan_number();
  if (!n) return unexpected(std::move(n).error());
  // Moves the cursor back to the number's start before stamping, so range and type errors point at
  // the number itself.
  const auto fail = [&](json_error e) {
    pos_ = start;
    return unexpected(error_here(std::move(e)));
  };
  switch (n->kind) {
    case number_kind::u64:
      if (n->u > width_max(bits)) return fail(invalid_value_error("integer `" + std::to_string(n->u) + "`", name));
      return n->u;
    case number_kind::neg_i64:
      // Only a negative value equal to zero, written "-0", passes; every other negative integer
      // fails.
      if (n->i == 0) return std::uint64_t{0};  // "-0" is the integer zero
      return fail(invalid_value_error("integer `" + std::to_string(n->i) + "`", name));
    case number_kind::f64:
      return fail(invalid_type_error("floating point `" + format_f64(n->d) + "`", name));
  }
  return fail(invalid_type_error("number", name));
}

result<std::uint32_t, json_error> json_reader::read_u32() {
  auto v = read_unsigned(32);
  if (!v) return unexpected(std::move(v).error());
  // The cast is exact, because read_unsigned(32) already refused anything above 2^32 - 1.
  return static_cast<std::uint32_t>(*v);
}

// Returns false without consuming the value when it is not null, so the caller can read it as
// another type. "nope" passes the 'n' test and then fails in expect_literal.
result<bool, json_error> json_reader::read_null() {
  skip_ws();
  if (at_end()) return unexpected(eof_error("a value"));
  if (cur() != 'n') return false;
  if (auto e = expect_literal("null"); !e) return unexpected(std::move(e).error());
  return true;
}

result<void, json_error> json_reader::enter_object(std::string_view expected) {
  if (peek() != json_token::object) return unexpected(type_error_here(expected));
  // With max_depth_ at 2, the third nested container is refused. depth_ drops again only when
  // next_key or next_element reads the closing bracket.
  if (depth_ >= max_depth_) return unexpected(error_here(json_errc::recursion_limit, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

result<void, json_error> json_reader::enter_array(std::string_view expected) {
  if (peek() != json_token::array) return unexpected(type_error_here(expected));
  if (depth_ >= max_depth_) return unexpected(error_here(json_errc::recursion_limit, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

// Call with first set to true right after enter_object. Each call returns a key, with the cursor
// just past its colon, or an empty value at the closing brace. The key may live in scratch_, so it
// must be used or copied before the next string is read.
result<std::optional<std::string_view>, json_error> json_reader::next_key(bool& first) {
  skip_ws();
  if (at_end()) return unexpected(eof_error("an object"));
  if (cur() == '}') {
    ++pos_;
    --depth_;
    first = false;
    return std::optional<std::string_view>{};
  }
  if (!first) {
    if (cur() != ',') return unexpected(error_here(json_errc::syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return unexpected(eof_error("an object"));
    // A comma followed at once by the closing brace is refused.
    if (cur() == '}') return unexpected(error_here(json_errc::syntax, "trailing comma"));
  }
  first = false;
  if (cur() != '"') return unexpected(error_here(json_errc::syntax, "key must be a string"));
  auto key = scan_string(true);
  if (!key) return unexpected(std::move(key).error());
  skip_ws();
  if (at_end()) return unexpected(eof_error("an object"));
  if (cur() != ':') return unexpected(error_here(json_errc::syntax, "expected `:`"));
  ++pos_;
  return std::optional<std::string_view>{*key};
}

// Follows the same protocol as next_key for arrays: true means a value starts at the cursor, and
// false means the array closed.
result<bool, json_error> json_reader::next_element(bool& first) {
  skip_ws();
  if (at_end()) return unexpected(eof_error("a list"));
  if (cur() == ']') {
    ++pos_;
    --depth_;
    first = false;
    return false;
  }
  if (!first) {
    if (cur() != ',') return unexpected(error_here(json_errc::syntax, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return unexpected(eof_error("a list"));
    if (cur() == ']') return unexpected(error_here(json_errc::syntax, "trailing comma"));
  }
  first = false;
  return true;
}

// Recursion depth is bounded, because every container goes through enter_object or enter_array.
result<nlohmann::json, json_error> json_reader::read_value() {
  switch (peek()) {
    case json_token::end: return unexpected(eof_error("a value"));
    case json_token::other: return unexpected(error_here(json_errc::syntax, "expected value"));
    case json_token::null:
      if (auto e = expect_literal("null"); !e) return unexpected(std::move(e).error());
      return nlohmann::json(nullptr);
    case json_token::boolean: {
      auto b = read_bool();
      if (!b) return unexpected(std::move(b).error());
      return nlohmann::json(*b);
    }
    case json_token::string: {
      auto s = read_string();
      if (!s) return unexpected(std::move(s).error());
      return nlohmann::json(std::move(*s));
    }
    case json_token::number: {
      auto n = scan_number();
      if (!n) return unexpected(std::move(n).error());
      switch (n->kind) {
        case number_kind::u64: return nlohmann::json(n->u);
        case number_kind::neg_i64: return nlohmann::json(n->i);
        case number_kind::f64: return nlohmann::json(n->d);
      }
      return nlohmann::json(n->d);
    }
    case json_token::array: {
      if (auto e = enter_array("a sequence"); !e) return unexpected(std::move(e).error());
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return arr;
        auto v = read_value();
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
    }
    case json_token::object: {
      if (auto e = enter_object("a map"); !e) return unexpected(std::move(e).error());
      nlohmann::json obj = nlohmann::json::object();
      auto& members = obj.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return unexpected(std::move(key).error());
        if (!*key) return obj;
        // By default a name given twice is refused rather than resolved:
        // readers that keep the first and readers that keep the last would
        // otherwise disagree about what a signed or checked value holds.
        // Where a protocol fixes the later value, it replaces the earlier.
        auto [it, inserted] = members.try_emplace(std::string(**key));
        // In accept mode the member keeps the earlier position but takes the later value below.
        if (!inserted && duplicates_ == json_duplicates::refuse) {
          return unexpected(error_here(duplicate_field_error(it->first)));
        }
        auto v = read_value();
        if (!v) return v;
        it->second = std::move(*v);
      }
    }
  }
  return unexpected(error_here(json_errc::syntax, "expected value"));
}

// skip_value never changes depth_, so max_depth_ does not limit the nesting it passes over. Keys
// and string values are scanned with keep false, so nothing is copied.
result<void, json_error> json_reader::skip_value() {
  // An explicit stack of open containers ('{' or '['): skipped values may
  // nest as deep as the input allows without touching the call stack.
  std::string open;
  for (;;) {
    // A value is expected here.
    skip_ws();
    if (at_end()) return unexpected(eof_error("a value"));
    // have_value false means a container was opened and its first value comes next, so the loop
    // goes back for it.
    bool have_value = true;
    switch (cur()) {
      case '{':
        ++pos_;
        skip_ws();
        if (at_end()) return unexpected(eof_error("an object"));
        if (cur() == '}') {
          ++pos_;
        } else {
          if (cur() != '"') return unexpected(error_here(json_errc::syntax, "key must be a string"));
          if (auto k = scan_string(false); !k) return unexpected(std::move(k).error());
          skip_ws();
          if (at_end()) return unexpected(eof_error("an object"));
          if (cur() != ':') return unexpected(error_here(json_errc::syntax, "expected `:`"));
          ++pos_;
          open.push_back('{');
          have_value = false;
        }
        break;
      case '[':
        ++pos_;
        skip_ws();
        if (at_end()) return unexpected(eof_error("a list"));
        if (cur() == ']') {
          ++pos_;
        } else {
          open.push_back('[');
          have_value = false;
        }
        break;
      case '"':
        if (auto s = scan_string(false); !s) return unexpected(std::move(s).error());
        break;
      case 't':
        if (auto e = expect_literal("true"); !e) return e;
        break;
      case 'f':
        if (auto e = expect_literal("false"); !e) return e;
        break;
      case 'n':
        if (auto e = expect_literal("null"); !e) return e;
        break;
      default:
        if (cur() == '-' || is_digit(cur())) {
          if (auto n = scan_number_text(); !n) return unexpected(std::move(n).error());
        } else {
          return unexpected(error_here(json_errc::syntax, "expected value"));
        }
    }
    if (!have_value) continue;
    // A value ended: close containers until one continues.
    for (;;) {
      // With no container left open, the top-level value is complete and the cursor sits just past
      // it.
      if (open.empty()) return {};
      skip_ws();
      const bool in_object = open.back() == '{';
      if (at_end()) return unexpected(eof_error(in_object ? "an object" : "a list"));
      const char close = in_object ? '}' : ']';
      if (cur() == close) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (cur() != ',') {
        return unexpected(error_here(json_errc::syntax, in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
      ++pos_;
      skip_ws();
      if (at_end()) return unexpected(eof_error(in_object ? "an object" : "a list"));
      if (cur() == close) return unexpected(error_here(json_errc::syntax, "trailing comma"));
      if (in_object) {
        if (cur() != '"') return unexpected(error_here(json_errc::syntax, "key must be a string"));
        if (auto k = scan_string(false); !k) return unexpected(std::move(k).error());
        skip_ws();
        if (at_end()) return unexpected(eof_error("an object"));
        if (cur() != ':') return unexpected(error_here(json_errc::syntax, "expected `:`"));
        ++pos_;
      }
      break;  // the next value
    }
  }
}

// Only whitespace may follow the last value.
result<void, json_error> json_reader::finish() {
  skip_ws();
  if (!at_end()) return unexpected(error_here(json_errc::trailing_characters, "trailing characters"));
  return {};
}


// Describes the value at the cursor for an invalid-type error without consuming that value; each
// branch that scans a value moves the cursor back to start afterwards. Scanning a string with keep
// true overwrites scratch_, so a view taken earlier from scratch_ no longer holds its text.
json_error json_reader::type_error_here(std::string_view expected) {
  const std::size_t start = pos_;
  const auto restore = [&](json_error e) {
    pos_ = start;
    return e;
  };
  switch (peek()) {
    case json_token::end: return eof_error("a value");
    case json_token::other: return error_here(json_errc::syntax, "expected value");
    case json_token::object: return error_here(invalid_type_error("map", expected));
    case json_token::array: return error_here(invalid_type_error("sequence", expected));
    case json_token::null: {
      if (auto e = expect_literal("null"); !e) return restore(std::move(e).error());
      return restore(error_here(invalid_type_error("null", expected)));
    }
    case json_token::boolean: {
      const bool v = cur() == 't';
      if (auto e = expect_literal(v ? "true" : "false"); !e) return restore(std::move(e).error());
      pos_ = start;
      return error_here(invalid_type_error(v ? "boolean `true`" : "boolean `false`", expected));
    }
    case json_token::string: {
      auto s = scan_string(true);
      if (!s) return restore(std::move(s).error());
      std::string found = "string " + debug_quote(*s);
      pos_ = start;
      return error_here(invalid_type_error(found, expected));
    }
    case json_token::number: {
      auto n = scan_number();
      if (!n) return restore(std::move(n).error());
      std::string found;
      switch (n->kind) {
        case number_kind::u64: found = "integer `" + std::to_string(n->u) + "`"; break;
        case number_kind::neg_i64: found = "integer `" + std::to_string(n->i) + "`"; break;
        case number_kind::f64: found = "floating point `" + format_f64(n->d) + "`"; break;
      }
      pos_ = start;
      return error_here(invalid_type_error(found, expected));
    }
  }
  return error_here(json_errc::syntax, "expected value");
}

// The text must hold exactly one value. Example: "1 2" fails with trailing characters after the 1
// has been read.
result<nlohmann::json, json_error> parse_json(std::string_view text, std::size_t max_depth,
                                              json_duplicates duplicates) {
  json_reader r(text, max_depth, duplicates);
  auto v = r.read_value();
  if (!v) return v;
  if (auto e = r.finish(); !e) return unexpected(std::move(e).error());
  return v;
}

}  // namespace cvn
