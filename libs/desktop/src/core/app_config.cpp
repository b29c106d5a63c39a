/*
 * Exposes the built-in hub key and builds the update endpoint template as the built-in hub URL
 * followed by update_endpoint_path.
 */
#include "cvn/desktop/core/app_config.hpp"

#include "cvn/desktop/core/built_in.hpp"
#include "cvn/desktop/core/settings_config.hpp"

namespace cvn::desktop {
std::string_view built_in_hub_key_hex() noexcept { return built_in::hub_key_hex(); }

std::string update_endpoint_template() {
  return std::string(builtin_hub_url()) + std::string(update_endpoint_path);
}

}  // namespace cvn::desktop
