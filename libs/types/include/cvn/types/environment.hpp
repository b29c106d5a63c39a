#pragma once
// Reading the process environment through a function, so that the code which
// reads settings from it can be given a fixed environment in tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvn {

// The value of one environment variable as raw bytes; nothing when unset.
using env_reader = std::function<std::optional<std::string>(std::string_view name)>;

// The reader of this process's environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace cvn
