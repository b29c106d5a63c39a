#pragma once

#include <string_view>

// What this program is built for, as it was configured: the hub's address
// (CVN_HUB_URL) and Ed25519 key (CVN_HUB_KEY_HEX), and the key its releases
// are signed with (CVN_UPDATE_PUBKEY). They live in a library of their own,
// so that a build for another hub compiles this one file again and reuses
// every other object.
namespace cvn::desktop::built_in {

// The hub base address exactly as configured (builtin_hub_url() trims it).
std::string_view hub_url_setting() noexcept;

// The host of that address, as the page names it.
std::string_view hub_host() noexcept;

// 64 hex digits, or empty in a build without a hub key.
std::string_view hub_key_hex() noexcept;

// A minisign public-key file in base64, or empty in a build without one.
std::string_view update_key_base64() noexcept;

}  // namespace cvn::desktop::built_in
