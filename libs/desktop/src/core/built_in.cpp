#include "cvn/desktop/core/built_in.hpp"

#if !defined(CVN_HUB_URL) || !defined(CVN_HUB_HOST) || !defined(CVN_HUB_KEY_HEX) || !defined(CVN_UPDATE_PUBKEY)
#error "CVN_HUB_URL, CVN_HUB_HOST, CVN_HUB_KEY_HEX and CVN_UPDATE_PUBKEY must be defined (empty for none)"
#endif

namespace cvn::desktop::built_in {

std::string_view hub_url_setting() noexcept { return CVN_HUB_URL; }
std::string_view hub_host() noexcept { return CVN_HUB_HOST; }
std::string_view hub_key_hex() noexcept { return CVN_HUB_KEY_HEX; }
std::string_view update_key_base64() noexcept { return CVN_UPDATE_PUBKEY; }

}  // namespace cvn::desktop::built_in
