/*
 * Serves the one embedded page together with its content security policy. serve_asset normalizes
 * the requested path and answers only the page key. It replaces each style nonce placeholder with
 * a new number from the given random source. The policy adds the embedded script hash to the
 * configured policy.
 */
#include "cvn/desktop/core/page_asset.hpp"

#include <array>
#include <stdexcept>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/types/random.hpp"

namespace cvn::desktop {
namespace embedded {
extern const std::string_view page_script_hash;
extern const std::string_view page_text;
}  // namespace embedded

std::string_view embedded_page() noexcept { return embedded::page_text; }
std::string_view embedded_script_hash() noexcept { return embedded::page_script_hash; }

std::string page_policy(std::string_view script_hash) {
  std::string policy(configured_policy);
  policy.append("; script-src 'self' ").append(script_hash);
  return policy;
}

std::uint64_t system_random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  // A page without a fresh nonce must not be served.
  if (!fill_random(bytes)) throw std::runtime_error("the system random source failed");
  std::uint64_t v = 0;
  // The eight bytes are joined with the first byte highest.
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

std::optional<served_asset> serve_asset(std::string_view path, const random_u64_fn& random) {
  // An empty path means the page. A path without a leading slash gets one, so "x" and "/x" are
  // treated the same.
  std::string key = path.empty() ? std::string(page_asset_key) : std::string(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  if (key != page_asset_key) return std::nullopt;

  served_asset out;
  const std::string_view page = embedded_page();
  out.body.reserve(page.size() + 32);
  std::size_t from = 0;
  for (;;) {
    const auto at = page.find(style_nonce_placeholder, from);
    // Copies the text before the next placeholder, or all remaining text when no placeholder is
    // left.
    out.body.append(page.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    out.body.append(std::to_string(random()));  // a new number for each occurrence
    from = at + style_nonce_placeholder.size();
  }
  out.content_type = "text/html; charset=utf-8";
  out.content_security_policy = page_policy(embedded_script_hash());
  return out;
}

}  // namespace cvn::desktop
