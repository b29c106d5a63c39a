#pragma once
// Member readers shared by the session record readers: each reads one
// parsed JSON value into a field by the type rules of the session records
// and fails with the reader's usual error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/parsed_record.hpp"
#include "cvn/types/result.hpp"

namespace cvn::session::detail {

using read_result = result<void, json_error>;

inline read_result put_string(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return unexpected(invalid_type_error(describe_json_value(v), "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

template <class U>
read_result put_unsigned(const nlohmann::json& v, U& out) {
  auto n = value_unsigned(v, sizeof(U) * 8);
  if (!n) return unexpected(std::move(n).error());
  out = static_cast<U>(*n);
  return {};
}

// null reads as absent.
template <class U>
read_result put_optional(const nlohmann::json& v, std::optional<U>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  U n{};
  if (auto r = put_unsigned(v, n); !r) return r;
  out = n;
  return {};
}

inline read_result put_optional(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = put_string(v, s); !r) return r;
  out = std::move(s);
  return {};
}

inline read_result put_bool(const nlohmann::json& v, bool& out) {
  auto b = value_bool(v);
  if (!b) return unexpected(std::move(b).error());
  out = *b;
  return {};
}

template <class E>
read_result put_enum(const nlohmann::json& v, E& out) {
  auto e = visit_enum<E>(v);
  if (!e) return unexpected(std::move(e).error());
  out = *e;
  return {};
}

// The list is sized by the elements actually present, never by a count the
// peer declares.
inline read_result put_tokens(const nlohmann::json& v, std::vector<std::uint32_t>& out) {
  out.clear();
  if (v.is_array()) out.reserve(v.size());
  return read_parsed_sequence(v, [&](const nlohmann::json& e) -> read_result {
    std::uint32_t t = 0;
    if (auto r = put_unsigned(e, t); !r) return r;
    out.push_back(t);
    return {};
  });
}

// How receivers tell records apart: no record carries a type member.
inline bool has_member(const nlohmann::json& v, std::string_view name) { return v.is_object() && v.contains(name); }

}  // namespace cvn::session::detail
