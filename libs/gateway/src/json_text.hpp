#pragma once
// Small writers for the gateway's compact JSON replies. Every object is
// written by hand with its members in ascending byte order of their names.

#include <string>
#include <string_view>

namespace cvn::gateway::detail {

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, other bytes kept; an invalid UTF-8 sequence becomes U+FFFD so the
// document stays valid whatever an executor produced.
void append_json_string(std::string& out, std::string_view s);

inline std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

inline const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace cvn::gateway::detail
