#pragma once
// The strict JSON reader that every record reader of the system is built on.
//
// `json_reader` walks one JSON document (RFC 8259, UTF-8) in a single pass
// and lets a record reader pull typed values straight into its fields; no
// document tree is built unless a caller asks for a generic value. It keeps
// the rules all records share:
//   - strings must be well-formed UTF-8; escapes are decoded, a \u surrogate
//     pair joins into one character and an unpaired surrogate fails;
//   - unsigned members take only integers without fraction or exponent that
//     fit their width; a double member takes any number;
//   - arrays and objects nest at most `max_depth` levels (127 by default, the
//     outermost counted). Values that are skipped (unknown members) do not
//     count and are scanned without recursion, so any depth that fits in the
//     input is safe;
//   - a generic value refuses a member name given twice in one object,
//     unless the reader was made to keep the later value (json_duplicates).
// Errors carry the text of the rule that failed and where reading stopped:
// the line counted from 1 and the column as the bytes of that line read
// before the point where the reader noticed it (0 at a line's start, so an
// empty text fails at line 1 column 0).
//
// A reader is a cursor over text owned by the caller; it is used by one
// thread at a time and does no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn {

enum class json_errc {
  syntax = 1,           // text that is not well-formed JSON
  eof,                  // the text ends inside a value
  recursion_limit,      // arrays and objects nest deeper than allowed
  trailing_characters,  // more text after the value, or an array too long
  invalid_type,         // a value of the wrong kind
  invalid_value,        // a value of the right kind out of range
  invalid_length,       // an array form with too few values
  missing_field,        // a required member absent
  duplicate_field,      // a member given twice
  unknown_variant,      // a name outside a closed vocabulary
};

constexpr std::string_view display_text(json_errc e) noexcept {
  switch (e) {
    case json_errc::syntax: return "malformed JSON";
    case json_errc::eof: return "JSON text ends too early";
    case json_errc::recursion_limit: return "recursion limit exceeded";
    case json_errc::trailing_characters: return "trailing characters";
    case json_errc::invalid_type: return "invalid type";
    case json_errc::invalid_value: return "invalid value";
    case json_errc::invalid_length: return "invalid length";
    case json_errc::missing_field: return "missing field";
    case json_errc::duplicate_field: return "duplicate field";
    case json_errc::unknown_variant: return "unknown variant";
  }
  return "unknown error";
}

struct json_error {
  json_errc code{};
  std::string detail;      // the message without position, e.g. "missing field `role`"
  std::size_t line = 0;    // 1-based; 0 for an error found in an already parsed value
  std::size_t column = 0;  // bytes of the line before the error, from 0

  // `detail`, followed by " at line L column C" when the error has a position.
  std::string text() const;
};

// ---- Message helpers: the texts every reader uses. -------------------------

// How an error describes a value it found: "null", "boolean `true`",
// "integer `-7`", "floating point `7.0`", "string \"a\\\"b\"" (the text
// debug-quoted), "sequence" or "map".
std::string describe_json_value(const nlohmann::json& v);

// "invalid type: {found}, expected {expected}" and the like, without position.
json_error invalid_type_error(std::string_view found, std::string_view expected);
json_error invalid_value_error(std::string_view found, std::string_view expected);
json_error invalid_length_error(std::size_t found, std::string_view expected);
json_error missing_field_error(std::string_view field);
json_error duplicate_field_error(std::string_view field);
// "unknown variant `{name}`, expected {expected_names(names)}".
json_error unknown_variant_error(std::string_view name, std::span<const std::string_view> names);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);

// "struct {record} with {n} elements" ("element" when n is 1).
std::string struct_with_elements(std::string_view record, std::size_t n);

// ---- Reading members of an already parsed value (no position). -------------

result<std::string, json_error> value_string(const nlohmann::json& v);  // expected "a string"
result<bool, json_error> value_bool(const nlohmann::json& v);           // "a boolean"
result<double, json_error> value_f64(const nlohmann::json& v);          // "f64"
// An integer from 0 to the largest value of `bits` (8, 16, 32 or 64 bits);
// expected "u8", "u16", "u32" or "u64".
result<std::uint64_t, json_error> value_unsigned(const nlohmann::json& v, unsigned bits);

// ---- The text reader. -------------------------------------------------------

enum class json_token { object, array, string, number, boolean, null, end, other };

// What a generic value does with a member name given twice in one object:
// refuse the document, or let the later value replace the earlier one (the
// rule of the cooperative session frames, whose readers then never meet a
// repeated member). Typed record readers always refuse a repeated member.
enum class json_duplicates { refuse, keep_last };

class json_reader {
 public:
  static constexpr std::size_t default_max_depth = 127;

  // `text` must outlive the reader. `max_depth` bounds the nesting of what
  // is read (not what is skipped); generic values recurse once per level.
  explicit json_reader(std::string_view text, std::size_t max_depth = default_max_depth,
                       json_duplicates duplicates = json_duplicates::refuse) noexcept
      : text_(text), max_depth_(max_depth), duplicates_(duplicates) {}

  // Skips whitespace and tells what the next value is; `end` at the end of
  // the text, `other` for a byte that cannot start a value.
  json_token peek() noexcept;
  std::size_t offset() const noexcept { return pos_; }

  // Scalars. Each skips leading whitespace; a value of another kind fails
  // with an invalid-type error naming what was found.
  result<std::string, json_error> read_string();
  // Like read_string, but the view points into the text or into the
  // reader's scratch buffer and is valid only until the next read.
  result<std::string_view, json_error> read_string_view();
  result<bool, json_error> read_bool();
  result<double, json_error> read_f64();
  result<std::uint64_t, json_error> read_unsigned(unsigned bits);
  result<std::uint64_t, json_error> read_u64() { return read_unsigned(64); }
  result<std::uint32_t, json_error> read_u32();
  // Consumes a literal null when one comes next: true then. Any other value
  // is left unread (false). A broken literal ("nul", "nulx") fails.
  result<bool, json_error> read_null();

  // One complete value as a generic JSON value. Integers become unsigned
  // (>= 0) or signed (< 0) when they fit 64 bits, every other number a
  // double. Nesting counts against the depth budget.
  result<nlohmann::json, json_error> read_value();

  // Passes over one complete value, checking its syntax, at any depth and
  // without recursion; its nesting is not counted.
  result<void, json_error> skip_value();

  // Only whitespace may remain.
  result<void, json_error> finish();

  // Containers. enter_* consume the opening bracket (an invalid-type error
  // naming `expected` when something else comes) and take one level of the
  // depth budget, given back when the closing bracket is consumed.
  result<void, json_error> enter_object(std::string_view expected);
  result<void, json_error> enter_array(std::string_view expected);
  // The next member name of the object just entered, with the colon after
  // it consumed, or none when the object closes. `first` starts true for
  // each object and is kept by the caller. The view is valid until the next
  // read.
  result<std::optional<std::string_view>, json_error> next_key(bool& first);
  // True when the array just entered has another element (the reader then
  // stands before it); false when it closes.
  result<bool, json_error> next_element(bool& first);

  // Errors positioned at the current offset.
  json_error error_here(json_errc code, std::string detail) const;
  json_error error_here(json_error inner) const;
  // An invalid-type error that describes the value at the cursor, or the
  // syntax error found while trying to.
  json_error type_error_here(std::string_view expected);

 private:
  enum class number_kind { u64, neg_i64, f64 };
  struct number {
    number_kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  void skip_ws() noexcept;
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char cur() const noexcept { return text_[pos_]; }
  json_error eof_error(std::string_view what) const;
  result<void, json_error> expect_literal(std::string_view lit);
  // Reads the string at the cursor (which stands on the opening quote).
  // `keep` decides whether escapes are decoded into the scratch buffer.
  result<std::string_view, json_error> scan_string(bool keep);
  result<std::string_view, json_error> scan_number_text();
  result<number, json_error> scan_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  json_duplicates duplicates_;
  std::string scratch_;
};

// ---- Records. ---------------------------------------------------------------

// The shape of a record as its readers see it. Fields are in declaration
// order (at most 64): the order of the array form and of missing-field
// checks.
struct record_shape {
  std::string_view name;                     // "Usage", read as "struct Usage"
  std::span<const std::string_view> fields;
  std::uint64_t optional_fields = 0;         // bit i: field i may be absent from the object form
  std::size_t min_elements = 0;              // fewest values the array form may hold; 0: all

  std::size_t index_of(std::string_view member) const noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == member) return i;
    }
    return fields.size();
  }
};

// Reads one record in its object form (members in any order, unknown ones
// skipped, a repeated one refused, the first absent required one in
// declaration order refused) or its array form (values in declaration
// order, no fewer than `min_elements`, none beyond the last field). For each
// member present it calls `read_field(index)` with the reader standing
// before the value, which must consume it and return result<void,
// json_error>. Anything else where the record belongs fails as an invalid
// type naming "struct {name}".
template <class ReadField>
result<void, json_error> read_record(json_reader& r, const record_shape& shape,
                                     ReadField&& read_field) {
  // The peeked token is an object or array before enter_*, so only the
  // final type error needs the "struct {name}" text; it is built there.
  const json_token tok = r.peek();
  if (tok == json_token::object) {
    if (auto e = r.enter_object(shape.name); !e) return e;
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return unexpected(std::move(key).error());
      if (!*key) break;
      const std::size_t i = shape.index_of(**key);
      if (i == shape.fields.size()) {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) {
        return unexpected(r.error_here(duplicate_field_error(shape.fields[i])));
      }
      seen |= std::uint64_t{1} << i;
      if (auto e = read_field(i); !e) return e;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(seen & bit) && !(shape.optional_fields & bit)) {
        return unexpected(r.error_here(missing_field_error(shape.fields[i])));
      }
    }
    return {};
  }
  if (tok == json_token::array) {
    if (auto e = r.enter_array(shape.name); !e) return e;
    const std::size_t n = shape.fields.size();
    const std::size_t min = shape.min_elements ? shape.min_elements : n;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element(first);
      if (!more) return unexpected(std::move(more).error());
      if (!*more) {
        if (i >= min) return {};
        return unexpected(
            r.error_here(invalid_length_error(i, struct_with_elements(shape.name, n))));
      }
      if (auto e = read_field(i); !e) return e;
    }
    auto more = r.next_element(first);
    if (!more) return unexpected(std::move(more).error());
    if (*more) return unexpected(r.error_here(json_errc::trailing_characters, "trailing characters"));
    return {};
  }
  return unexpected(r.type_error_here("struct " + std::string(shape.name)));
}

// Reads a JSON array (an invalid type names "a sequence"), calling `each()`
// with the reader standing before each element; `each` must consume it and
// return result<void, json_error>.
template <class Each>
result<void, json_error> read_list(json_reader& r, Each&& each) {
  if (auto e = r.enter_array("a sequence"); !e) return e;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return unexpected(std::move(more).error());
    if (!*more) return {};
    if (auto e = each(); !e) return e;
  }
}

// A whole document as a generic value: one value, then only whitespace.
result<nlohmann::json, json_error> parse_json(std::string_view text,
                                              std::size_t max_depth = json_reader::default_max_depth,
                                              json_duplicates duplicates = json_duplicates::refuse);

}  // namespace cvn
