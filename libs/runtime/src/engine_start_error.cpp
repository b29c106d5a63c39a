/*
 * Fills the first {} in the kind's display template with the error's text, or with the waited
 * milliseconds for a health timeout.
 */
#include "cvn/runtime/engine_start_error.hpp"

namespace cvn::runtime {

std::string display_text(const engine_start_error& e) {
  const std::string_view tmpl = display_text(e.kind);
  const auto at = tmpl.find("{}");
  const std::string fill = e.kind == engine_start_errc::health_timeout ? std::to_string(e.waited_ms) : e.text;
  return std::string(tmpl.substr(0, at)) + fill + std::string(tmpl.substr(at + 2));
}

}  // namespace cvn::runtime
