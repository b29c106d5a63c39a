/*
 * Renders a store_error as one line of text chosen by its code; a value outside both enumerators
 * falls past the switch to a generic message.
 */
#include "cvn/store/store_error.hpp"

namespace cvn::store {

std::string display_text(const store_error& e) {
  switch (e.code) {
    case errc::sqlite:
      return "sqlite error: " + e.message;
    case errc::invalid_metric_key:
      return "invalid metric key (length " + std::to_string(e.key_len) +
             "): empty, >64 bytes, or characters outside [a-z0-9_] \u2014 the observation-key "
             "vocabulary is closed";
  }
  return "unknown store error";
}

}  // namespace cvn::store
