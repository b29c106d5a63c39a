#pragma once
// Reads a record out of an already decoded JSON value, in its object form
// (members by name, unknown ones skipped, required ones checked in
// declaration order) or its array form (values by position). The value form
// of `read_record` for the hub's answers, which arrive decoded.

#include <nlohmann/json.hpp>

#include "cvn/types/json_reader.hpp"

namespace cvn::tracker_api::detail {

template <class ReadField>
result<void, json_error> read_value_record(const nlohmann::json& v, const record_shape& shape,
                                           ReadField&& read_field) {
  if (v.is_object()) {
    // Members in byte order of their names, as the decoded value keeps them.
    std::uint64_t seen = 0;
    for (const auto& [name, member] : v.items()) {
      const std::size_t i = shape.index_of(name);
      if (i == shape.fields.size()) continue;
      seen |= std::uint64_t{1} << i;
      if (auto e = read_field(i, member); !e) return e;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(seen & bit) && !(shape.optional_fields & bit)) {
        return unexpected(missing_field_error(shape.fields[i]));
      }
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t n = shape.fields.size();
    const std::size_t min = shape.min_elements ? shape.min_elements : n;
    if (v.size() < min) return unexpected(invalid_length_error(v.size(), struct_with_elements(shape.name, n)));
    if (v.size() > n) return unexpected(invalid_length_error(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto e = read_field(i, v[i]); !e) return e;
    }
    return {};
  }
  return unexpected(invalid_type_error(describe_json_value(v), "struct " + std::string(shape.name)));
}

// A list of texts: an array whose every element is a string.
inline result<std::vector<std::string>, json_error> value_string_list(const nlohmann::json& v) {
  if (!v.is_array()) return unexpected(invalid_type_error(describe_json_value(v), "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = value_string(e);
    if (!s) return unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace cvn::tracker_api::detail
