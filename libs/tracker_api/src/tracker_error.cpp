/*
 * Turns a tracker_error into one line chosen by its kind; an api error shows status, code, message
 * and the flag, e.g. "api 429 busy: slow down (retryable=true)".
 */
#include "cvn/tracker_api/tracker_error.hpp"

namespace cvn::tracker_api {

std::string display_text(const tracker_error& e) {
  switch (e.kind) {
    case tracker_errc::network: return "network: " + e.text;
    case tracker_errc::http: return "http " + std::to_string(e.status);
    case tracker_errc::api:
      return "api " + std::to_string(e.status) + " " + e.code + ": " + e.message +
             " (retryable=" + (e.retryable ? "true" : "false") + ")";
    case tracker_errc::invalid_response: return "invalid response: " + e.text;
  }
  return "unknown error";
}

}  // namespace cvn::tracker_api
