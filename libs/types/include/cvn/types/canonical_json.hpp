#pragma once
// Canonical JSON: the one byte form of a JSON value that the system hashes or
// signs. Compact, object members in ascending byte order of their UTF-8
// names (not UTF-16 order, not case-folded), integers only, the escapes of
// append_json_string, no byte-order mark and no trailing newline. Two holders
// of the same value always produce the same bytes.
//
// Pure functions: any thread may call them at once.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/result.hpp"

namespace cvn {

enum class canonical_json_errc {
  float_rejected = 1,  // the value holds a floating-point number somewhere
  mapping,             // the value holds something with no JSON text form
};

struct canonical_json_error {
  canonical_json_errc code;
  std::string message;  // the writer's message, for `mapping` only

  friend bool operator==(const canonical_json_error&, const canonical_json_error&) = default;
};

constexpr std::string_view display_text(canonical_json_errc e) noexcept {
  switch (e) {
    case canonical_json_errc::float_rejected: return "canonical JSON rejected a floating-point number";
    case canonical_json_errc::mapping: return "canonical JSON serialization failed: ";
  }
  return "unknown error";
}

// "canonical JSON rejected a floating-point number", or "canonical JSON
// serialization failed: " followed by the message.
std::string display_text(const canonical_json_error& e);

// Unsigned and negative integers are written exactly over their whole range.
// Every floating-point number fails the call, an integral one (2.0) and -0.0
// included; nothing is rounded. The first failure in output order (array
// elements in order, object members in sorted order) is the one reported.
result<std::string, canonical_json_error> canonical_json(const nlohmann::json& value);

// The canonical form of a value that this program built from strings,
// integers and booleans only (a signed record, a manifest, an envelope): the
// writer cannot refuse it, so a refusal is a fault of the program and throws
// std::logic_error naming the error.
std::string canonical_json_float_free(const nlohmann::json& value);

// Appends the canonical form to `out`. On failure `out` is left as it was.
result<void, canonical_json_error> write_canonical_json(const nlohmann::json& value,
                                                        std::string& out);

}  // namespace cvn
