/*
 * Looks up a process environment variable by name, copying its value, or returns none when it is
 * unset.
 */
#include "cvn/types/environment.hpp"

#include <cstdlib>

namespace cvn {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace cvn
