#pragma once
// The one walk that writes a generic JSON value compactly: members in the
// value's order (byte order of their names), no white space. Iterative, so a
// deep value built in memory cannot exhaust the stack. The writers differ
// only in how they write a scalar: `write_scalar(v, out)` returns false to
// stop the walk (the canonical writer refuses floats).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cvn/types/json_writer.hpp"

namespace cvn::detail {

template <class WriteScalar>
bool walk_json(const nlohmann::json& root, std::string& out, WriteScalar&& write_scalar) {
  struct frame {
    const nlohmann::json* v;
    nlohmann::json::const_iterator it;
    bool first;
  };
  std::vector<frame> stack;
  const auto open = [&](const nlohmann::json& v) {
    if (v.is_object() || v.is_array()) {
      out += v.is_object() ? '{' : '[';
      stack.push_back({&v, v.cbegin(), true});
      return true;
    }
    return write_scalar(v, out);
  };
  if (!open(root)) return false;
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.it == f.v->cend()) {
      out += f.v->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    const nlohmann::json& child = *f.it;
    if (f.v->is_object()) {
      append_json_string(out, f.it.key());
      out += ':';
    }
    ++f.it;
    if (!open(child)) return false;  // may invalidate `f`
  }
  return true;
}

}  // namespace cvn::detail
