#pragma once
// Typed member reads and writes shared by the record codecs of this area.
// Each read_into overload reads one member value from frame text by the
// member's type rule; each write_member overload appends `"name":value`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/job_receipt.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/peer_records.hpp"

namespace cvn::detail {

using read_result = result<void, json_error>;

// Records nested in other records; defined beside each record's codec.
read_result read_into(json_reader& r, job_receipt& dst);
read_result read_into(json_reader& r, job_receipt_peer& dst);
read_result read_into(json_reader& r, chat_message& dst);
read_result read_into(json_reader& r, sampling& dst);
void write_value(std::string& out, const job_receipt& v);
void write_value(std::string& out, const job_receipt_peer& v);
void write_value(std::string& out, const chat_message& v);
void write_value(std::string& out, const sampling& v);

template <class T>
read_result assign(result<T, json_error> r, T& dst) {
  if (!r) return unexpected(std::move(r).error());
  dst = std::move(*r);
  return {};
}

inline read_result read_into(json_reader& r, std::string& dst) { return assign(r.read_string(), dst); }
inline read_result read_into(json_reader& r, bool& dst) { return assign(r.read_bool(), dst); }
inline read_result read_into(json_reader& r, std::uint32_t& dst) { return assign(r.read_u32(), dst); }
inline read_result read_into(json_reader& r, std::uint64_t& dst) { return assign(r.read_u64(), dst); }
inline read_result read_into(json_reader& r, double& dst) { return assign(r.read_f64(), dst); }
inline read_result read_into(json_reader& r, nlohmann::json& dst) { return assign(r.read_value(), dst); }

// null reads as none; anything else by the present value's rule.
template <class T>
read_result read_into(json_reader& r, std::optional<T>& dst) {
  auto is_null = r.read_null();
  if (!is_null) return unexpected(std::move(is_null).error());
  if (*is_null) {
    dst.reset();
    return {};
  }
  T v{};
  if (auto e = read_into(r, v); !e) return e;
  dst = std::move(v);
  return {};
}

// A list: a JSON array (one nesting level) of elements read by their rule.
template <class T>
read_result read_into(json_reader& r, std::vector<T>& dst) {
  dst.clear();
  return read_list(r, [&]() -> read_result {
    T v{};
    if (auto e = read_into(r, v); !e) return e;
    dst.push_back(std::move(v));
    return {};
  });
}

// Reads the record T in object or array form; field i goes to the i-th
// member pointer.
template <class T, class... M>
read_result read_struct(json_reader& r, const record_shape& shape, T& out, M T::*... members) {
  return read_record(r, shape, [&](std::size_t i) -> read_result {
    read_result res;
    std::size_t k = 0;
    (void)((k++ == i ? (res = read_into(r, out.*members), true) : false) || ...);
    return res;
  });
}

// ---- Writing ----------------------------------------------------------------

inline void write_value(std::string& out, const std::string& v) { append_json_string(out, v); }
inline void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_value(std::string& out, std::uint32_t v) { append_json_u64(out, v); }
inline void write_value(std::string& out, std::uint64_t v) { append_json_u64(out, v); }
inline void write_value(std::string& out, double v) { append_json_f64(out, v); }
inline void write_value(std::string& out, const nlohmann::json& v) { append_compact_json(out, v); }

template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ',';
    first = false;
    write_value(out, e);
  }
  out += ']';
}

inline void write_name(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;  // member names are plain ASCII identifiers
  out += "\":";
}

template <class V>
void write_member(std::string& out, bool& first, std::string_view name, const V& v) {
  write_name(out, first, name);
  write_value(out, v);
}

// An absent optional member is left out, name included.
template <class V>
void write_member(std::string& out, bool& first, std::string_view name, const std::optional<V>& v) {
  if (v) write_member(out, first, name, *v);
}

// `{` members in declaration order `}`.
template <class T, std::size_t N, class... M>
void write_struct(std::string& out, const std::array<std::string_view, N>& names, const T& rec,
                  M T::*... members) {
  static_assert(sizeof...(M) == N);
  out += '{';
  bool first = true;
  std::size_t k = 0;
  (write_member(out, first, names[k++], rec.*members), ...);
  out += '}';
}

}  // namespace cvn::detail
