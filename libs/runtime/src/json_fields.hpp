#pragma once
// Small helpers over the strict JSON reader for the runtime's records:
// maps with free keys and optional (null-or-absent) members.

#include <optional>
#include <string>

#include "cvn/types/json_reader.hpp"

namespace cvn::runtime::detail {

using json_status = cvn::result<void, cvn::json_error>;

// Reads a JSON object of free keys, calling `each(key)` with the reader
// before each value. A key given twice is passed twice (the caller decides).
template <class Each>
json_status read_map(cvn::json_reader& r, Each&& each) {
  if (auto e = r.enter_object("a map"); !e) return e;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return cvn::unexpected(std::move(key).error());
    if (!*key) return {};
    std::string k(**key);  // the view dies at the next read
    if (auto e = each(std::move(k)); !e) return e;
  }
}

// Stores a read value into `out`, or returns the reader's error.
template <class T, class U>
json_status store(cvn::result<U, cvn::json_error> got, T& out) {
  if (!got) return cvn::unexpected(std::move(got).error());
  out = std::move(*got);
  return {};
}

// An optional member: null leaves it empty, anything else is read by `read`.
template <class T, class Read>
json_status read_optional(cvn::json_reader& r, std::optional<T>& out, Read&& read) {
  auto is_null = r.read_null();
  if (!is_null) return cvn::unexpected(std::move(is_null).error());
  if (*is_null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto e = read(v); !e) return e;
  out = std::move(v);
  return {};
}

}  // namespace cvn::runtime::detail
