#include "cvn/desktop/core/app_config.hpp"

#include "cvn/desktop/core/settings_config.hpp"

#ifndef CVN_HUB_KEY_HEX
#define CVN_HUB_KEY_HEX ""
#endif

namespace cvn::desktop {
std::string_view built_in_hub_key_hex() noexcept { return CVN_HUB_KEY_HEX; }

std::string update_endpoint_template() {
  return std::string(builtin_hub_url()) + std::string(update_endpoint_path);
}

}  // namespace cvn::desktop
