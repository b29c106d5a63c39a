/*
 * Builds a runtime descriptor only when its version is non-empty and its build hash is exactly 64
 * lowercase hex characters, otherwise an invalid_descriptor error.
 */
#include "cvn/runtime/inference_runtime.hpp"

#include <algorithm>

namespace cvn::runtime {

runtime_result<runtime_descriptor> runtime_descriptor::make(std::string name, std::string version,
                                                            std::string build_hash) {
  if (version.empty()) return unexpected(runtime_error::invalid_descriptor("version is empty"));
  // Uppercase hex digits are refused; the name is not checked at all.
  const bool hex = build_hash.size() == 64 && std::all_of(build_hash.begin(), build_hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return unexpected(
        runtime_error::invalid_descriptor("build_hash must be 64 lowercase hex chars: " + build_hash));
  }
  return runtime_descriptor{std::move(name), std::move(version), std::move(build_hash)};
}

}  // namespace cvn::runtime
