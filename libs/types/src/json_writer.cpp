/*
 * Writes JSON text into a caller's string: quoted strings with escapes, integers, and doubles in a
 * form that always reads back as a float. append_compact_json drives detail::walk_json, which
 * writes brackets, commas and member names, with append_scalar writing each leaf. compact_json and
 * format_f64 wrap the appenders to return a new string.
 */
#include "cvn/types/json_writer.hpp"

#include "json_walk.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace cvn {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, except quote and backslash, are copied later as one run; bytes from 0x80
    // up pass through, so UTF-8 is left as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  // The fixed form keeps the point visible: 2.0 prints as "2" and becomes "2.0", and -0.0 becomes
  // "-0.0".
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Scientific: the library writes at least two exponent digits ("1e+16",
  // "1.5e-07"); the leading zeros of the exponent are dropped.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  out += s.substr(0, e + 2);  // mantissa, "e" and the sign
  // Worked through: "1.5e-07" keeps "1.5e-" and then "7", giving "1.5e-7"; "1e+16" is unchanged.
  std::string_view digits = s.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
}

std::string format_f64(double v) {
  std::string out;
  append_json_f64(out, v);
  return out;
}

namespace {

void append_scalar(std::string& out, const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: out += "null"; break;
    case t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case t::number_unsigned: append_json_u64(out, v.get<std::uint64_t>()); break;
    case t::number_integer: append_json_i64(out, v.get<std::int64_t>()); break;
    case t::number_float: append_json_f64(out, v.get<double>()); break;
    case t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    // Kinds with no JSON scalar form are written as null; the walk opens objects and arrays
    // itself, so they do not come here from it.
    case t::binary:
    case t::discarded:
    case t::object:
    case t::array: out += "null"; break;
  }
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& root) {
  // The writer always returns true, so the walk never stops early and its result is not needed.
  detail::walk_json(root, out, [](const nlohmann::json& v, std::string& o) {
    append_scalar(o, v);
    return true;
  });
}

std::string compact_json(const nlohmann::json& v) {
  std::string out;
  append_compact_json(out, v);
  return out;
}

}  // namespace cvn
