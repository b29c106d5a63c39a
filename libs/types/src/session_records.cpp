/*
 * Turns session record errors and generation-parameter errors into display text, one message for
 * each error code.
 */
#include "cvn/types/session_records.hpp"

#include "cvn/types/text.hpp"

namespace cvn {

std::string session_error_text(const session_record_error& e) {
  switch (e.code) {
    case session_record_errc::prefix_hash_not_hex:
      // The hash goes through debug_quote, so control and invisible characters in it show escaped.
      return "committed prefix hash must be 64 lowercase hex chars: " + debug_quote(e.hash);
    case session_record_errc::engine_disclosure_invalid:
      return "engine disclosure is invalid (batch_window_max out of 1..=WINDOW_CAP)";
    case session_record_errc::budget_zero:
      return "session budget fields must all be >= 1";
  }
  // Reached only for a code value outside the listed enumerators.
  return "invalid session record";
}

std::string params_error_text(const generation_params_error& e) {
  switch (e.code) {
    case generation_params_errc::not_integral:
      return "sampling parameter is not integral (fail-closed)";
    case generation_params_errc::canonical:
      return "generation-params preimage rejected by canonical JSON: " + display_text(e.canonical);
  }
  return "invalid generation parameters";
}

}  // namespace cvn
