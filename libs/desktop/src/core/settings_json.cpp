/*
 * Renders a JSON value as indented text without recursion: an explicit stack of frames, one per
 * open container with the iterator of its next child, stands in for the call stack, so deep
 * nesting costs heap memory rather than stack. Scalars are written by the json_writer appenders,
 * and containers get one child per line with two spaces per level.
 */
#include "cvn/desktop/core/settings_json.hpp"

#include <vector>

#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {
namespace {

using json = nlohmann::json;

// Two spaces per nesting level, so depth 3 adds six spaces.
void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

void append_scalar(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: append_json_i64(out, v.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_json_u64(out, v.get<std::uint64_t>()); return;
    case json::value_t::number_float: append_json_f64(out, v.get<double>()); return;
    default: out += "null"; return;  // binary and discarded: no reader makes them
  }
}

}  // namespace

std::string pretty_json(const json& value) {
  // One open container and its next child to write; when that iterator reaches cend, only the
  // closing bracket is left.
  struct frame {
    const json* container;
    json::const_iterator next;
  };
  std::string out;
  std::vector<frame> stack;

  // Writes a scalar or an empty container whole, or opens a non-empty one.
  auto open = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      const bool obj = v.is_object();
      // An empty container is written whole and never gets a frame, so the loop never puts a
      // newline between its brackets.
      if (v.empty()) {
        out += obj ? "{}" : "[]";
        return;
      }
      out += obj ? '{' : '[';
      stack.push_back({&v, v.cbegin()});
      return;
    }
    append_scalar(out, v);
  };

  open(value);
  // Trace for {"a":[1]}: "{", then "\n" and two spaces, "\"a\": [", then "\n" and four spaces,
  // "1", then the array closes with "\n  ]" and the object with "\n}".
  while (!stack.empty()) {
    // The stack size is the indentation of the children; the closing bracket sits one level less.
    const std::size_t depth = stack.size();
    frame& top = stack.back();
    if (top.next == top.container->cend()) {
      const bool obj = top.container->is_object();
      stack.pop_back();
      out += '\n';
      append_indent(out, depth - 1);
      out += obj ? '}' : ']';
      continue;
    }
    // The first child gets only a newline, and each later one a comma before it.
    out += top.next == top.container->cbegin() ? "\n" : ",\n";
    append_indent(out, depth);
    if (top.container->is_object()) {
      append_json_string(out, top.next.key());
      out += ": ";
    }
    const json& child = *top.next;
    ++top.next;  // before open(), which may grow the stack and move `top`
    open(child);
  }
  return out;
}

}  // namespace cvn::desktop
