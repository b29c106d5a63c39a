#pragma once
// Reading a record out of an already parsed JSON value (a manifest, a
// session frame). Members are taken in the order the parsed object holds
// them (byte order of the names); errors carry no position. What happens to
// a member the record does not have is each record's own rule, so the
// caller says it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"
#include "cvn/types/result.hpp"

namespace cvn {

// "unknown field `x`, expected one of `a`, `b`, ...".
inline json_error unknown_field_error(std::string_view name, std::span<const std::string_view> fields) {
  json_error e;
  // json_errc has no code of its own for a member outside a record's closed
  // set of names; the nearest is a name outside a closed vocabulary.
  e.code = json_errc::unknown_variant;
  e.detail = "unknown field `" + std::string(name) + "`, expected " + expected_names(fields);
  return e;
}

enum class unknown_members { refuse, skip };

struct parsed_record_rules {
  bool array_form = false;  // an array of the values in declaration order is read too
  unknown_members unknown = unknown_members::refuse;
  std::uint64_t optional_fields = 0;  // bit i: field i may be absent from the object form
};

// Reads `v` as the record `name` with `fields` (at most 64) in declaration
// order. An object: each member in the object's order, an unknown one
// refused at once or passed over as `rules` say, then the first absent
// required member in declaration order. An array (where allowed): exactly
// one value per field, too few or too many failing as invalid lengths.
// `read(index, value)` reads one member and returns result<void, E>, where
// E can be built from a json_error.
template <class ReadField>
auto read_parsed_record(const nlohmann::json& v, std::string_view name, std::span<const std::string_view> fields,
                        parsed_record_rules rules, ReadField&& read)
    -> std::invoke_result_t<ReadField&, std::size_t, const nlohmann::json&> {
  using out = std::invoke_result_t<ReadField&, std::size_t, const nlohmann::json&>;
  const auto fail = [](json_error e) -> out { return unexpected(std::move(e)); };
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i] != key) ++i;
      if (i == fields.size()) {
        if (rules.unknown == unknown_members::skip) continue;
        return fail(unknown_field_error(key, fields));
      }
      seen |= std::uint64_t{1} << i;
      if (auto r = read(i, value); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(seen & bit) && !(rules.optional_fields & bit)) return fail(missing_field_error(fields[i]));
    }
    return {};
  }
  if (rules.array_form && v.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        return fail(invalid_length_error(v.size(), struct_with_elements(name, fields.size())));
      }
      if (auto r = read(i, v[i]); !r) return r;
    }
    if (v.size() > fields.size()) return fail(invalid_length_error(v.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type_error(describe_json_value(v), "struct " + std::string(name)));
}

// The records that refuse unknown members.
template <class ReadField>
auto read_parsed_record(const nlohmann::json& v, std::string_view name, std::span<const std::string_view> fields,
                        bool array_form, ReadField&& read) {
  return read_parsed_record(v, name, fields, parsed_record_rules{.array_form = array_form},
                            std::forward<ReadField>(read));
}

// Stores `v`, an unsigned integer of at most `bits` bits, in `out`. R is
// the reader's result<void, E>, where E can be built from a json_error.
template <class R, class T>
R put_unsigned(const nlohmann::json& v, unsigned bits, T& out) {
  auto n = value_unsigned(v, bits);
  if (!n) return unexpected(std::move(n).error());
  out = static_cast<T>(*n);
  return {};
}

// Reads each element of a JSON array with `read(element)`; anything else
// fails as an invalid type expecting "a sequence".
template <class ReadElement>
auto read_parsed_sequence(const nlohmann::json& v, ReadElement&& read)
    -> std::invoke_result_t<ReadElement&, const nlohmann::json&> {
  using out = std::invoke_result_t<ReadElement&, const nlohmann::json&>;
  if (!v.is_array()) return out(unexpected(invalid_type_error(describe_json_value(v), "a sequence")));
  for (const auto& e : v) {
    if (auto r = read(e); !r) return r;
  }
  return {};
}

}  // namespace cvn
