#pragma once
// The program's built-in application configuration: identity and version,
// the one window, the page's content security policy, the hub address and
// key the program was built for, and the update endpoint. Compiled in; read
// by any thread without a lock; nothing of it changes at run time.

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::desktop {

inline constexpr std::string_view product_name = "Corvandel";
inline constexpr std::string_view package_name = "corvandel-desktop";
inline constexpr std::string_view app_version = "0.2.42";
// Reverse-domain identifier; names the single-instance lock and socket.
inline constexpr std::string_view app_identifier = "net.ostrane.corvandel";

inline constexpr std::string_view main_window_label = "main";
// The dash is U+2014, so the title is 38 bytes of UTF-8.
inline constexpr std::string_view main_window_title = "Corvandel \u2014 INTERNAL TEST (UNSIGNED)";
inline constexpr int main_window_width_px = 1152;   // logical pixels
inline constexpr int main_window_height_px = 648;   // logical pixels

// The policy the page is served with before the shell adds script-src.
inline constexpr std::string_view configured_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The page's scheme and the address the window loads.
inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_origin = "app://corvandel";
inline constexpr std::string_view page_start_url = "app://corvandel/index.html";

// The update manifest address after the hub's built-in base address.
inline constexpr std::string_view update_endpoint_path =
    "/downloads/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The hub's Ed25519 public key as 64 hex digits (a build setting,
// CVN_HUB_KEY_HEX); empty in a build without one.
std::string_view built_in_hub_key_hex() noexcept;

// The update endpoint template on the built-in hub address; the `tracker`
// setting never moves it.
std::string update_endpoint_template();

}  // namespace cvn::desktop
