#pragma once
// The closed list of the serving protocol's error codes. In peer messages
// the `code` of stream_error stays free text; the cooperative session's
// rejection messages carry this typed code.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/types/enumerations.hpp"

namespace cvn {

enum class peer_error_code {
  bad_frame,
  replayed_request,
  expired_token,
  cancelled_by_peer,
  profile_mismatch,
  payload_too_large,
  overloaded,
  deadline_exceeded,
};

template <>
struct enum_names<peer_error_code> {
  static constexpr std::array<std::string_view, 8> names = {
      "bad_frame",        "replayed_request",  "expired_token", "cancelled_by_peer",
      "profile_mismatch", "payload_too_large", "overloaded",    "deadline_exceeded"};
};

// A JSON string equal to a code name, or an object whose single member is
// named by a code and holds null; anything else is refused with the texts
// of visit_name.
inline result<peer_error_code, json_error> peer_error_code_from_str(const nlohmann::json& v) {
  return visit_enum<peer_error_code>(v);
}

}  // namespace cvn
