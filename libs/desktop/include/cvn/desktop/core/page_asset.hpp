#pragma once
// The page the window shows, embedded in the program at build time, and how
// it is served: each request gets the page with a fresh decimal nonce in
// place of every style-nonce placeholder, and the policy header that lets
// only the page's own inline script run (by its build-time hash).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::desktop {

// Where the page's style element carries its nonce.
inline constexpr std::string_view style_nonce_placeholder = "__CVN_STYLE_NONCE__";
// The one asset's key.
inline constexpr std::string_view page_asset_key = "/index.html";

// The page as built into the program, before any nonce is put in.
std::string_view embedded_page() noexcept;
// The inline script's hash as a policy source: 'sha256-<base64>' with quotes.
std::string_view embedded_script_hash() noexcept;

// The configured policy with script-src 'self' and the script hash added;
// style-src keeps exactly its configured sources.
std::string page_policy(std::string_view script_hash);

struct served_asset {
  std::string body;
  std::string content_type;
  std::string content_security_policy;
};

// A 64-bit number from the system's random source.
using random_u64_fn = std::function<std::uint64_t()>;
std::uint64_t system_random_u64();

// The asset for a request path: one leading "/" makes the key, and an empty
// path stands for the page. Nothing for any other path.
std::optional<served_asset> serve_asset(std::string_view path, const random_u64_fn& random = system_random_u64);

}  // namespace cvn::desktop
