/*
 * Returns the build-time hub URL, hub host, hub key hex and update public key as string views over
 * macros the build must define.
 */
#include "cvn/desktop/core/built_in.hpp"

// Set by libs/desktop/built_in.cmake, empty where the build has none.
#if !defined(CVN_HUB_URL) || !defined(CVN_HUB_HOST) || !defined(CVN_HUB_KEY_HEX) || \
    !defined(CVN_UPDATE_PUBKEY)
#error "the build defines what the program is built for (libs/desktop/built_in.cmake)"
#endif

namespace cvn::desktop::built_in {

// Each view refers to the macro's string literal, which lasts for the whole program.
std::string_view hub_url_setting() noexcept { return CVN_HUB_URL; }
std::string_view hub_host() noexcept { return CVN_HUB_HOST; }
std::string_view hub_key_hex() noexcept { return CVN_HUB_KEY_HEX; }
std::string_view update_key_base64() noexcept { return CVN_UPDATE_PUBKEY; }

}  // namespace cvn::desktop::built_in
