/*
 * Exposes the hub address and key that the build defines, and the update endpoint formed from that
 * address; a build without CVN_HUB_URL fails to compile.
 */
#include "cvn/desktop/app_config.hpp"

#ifndef CVN_HUB_URL
#error "CVN_HUB_URL must be defined by the build"
#endif
#ifndef CVN_HUB_KEY_HEX
#define CVN_HUB_KEY_HEX ""
#endif

namespace cvn::desktop {
namespace {

constexpr std::string_view trimmed_hub_url(std::string_view url) noexcept {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

std::string_view built_in_hub_url() noexcept { return trimmed_hub_url(CVN_HUB_URL); }

std::string_view built_in_hub_key_hex() noexcept { return CVN_HUB_KEY_HEX; }

std::string update_endpoint_template() {
  return std::string(built_in_hub_url()) + std::string(update_endpoint_path);
}

}  // namespace cvn::desktop
