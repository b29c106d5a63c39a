#pragma once
// The engine pins: a JSON document built into the program that names the
// pinned engine build (its tag and canonical build hash) and, per platform,
// the engine files with the SHA-256 of each. Before an engine is launched,
// every file of the selected set is read from the engine directory and
// compared with its pin. Synchronous; reads files, keeps no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/runtime/engine_start_error.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

// The platform entry this build selects.
inline constexpr std::string_view this_platform_key = "linux-x64";

// The document generated from the engine this program was built with.
std::string_view builtin_runtime_pins() noexcept;

struct pinned_identity {
  std::string tag;
  std::string canonical_build_hash;
  friend bool operator==(const pinned_identity&, const pinned_identity&) = default;
};

// Verifies the files listed for `platform_key` (and `variant`, when given)
// in the directory of `engine_exe` against `document`. Failures are
// pin_verification errors naming the first fault found.
cvn::result<pinned_identity, engine_start_error> resolve_pinned_engine(
    std::string_view document, std::string_view platform_key, const std::filesystem::path& engine_exe,
    const std::optional<std::string>& variant);

}  // namespace cvn::runtime
