/*
 * Decides which URLs count as page navigation or may be opened by the link opener, and turns link
 * errors into messages. A match needs the prefix followed by a slash, so the bare prefix does not
 * match, and neither does a longer host that starts with it.
 */
#include "cvn/desktop/core/link_policy.hpp"

#include "cvn/desktop/core/app_config.hpp"

namespace cvn::desktop {

bool is_page_navigation(std::string_view uri) noexcept {
  const std::string_view origin = page_origin;
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool link_in_scope(std::string_view url, std::string_view hub_base) noexcept {
  if (hub_base.empty()) return false;
  return url.size() > hub_base.size() && url.starts_with(hub_base) && url[hub_base.size()] == '/';
}

std::string display_text(const link_error& e) {
  switch (e.code) {
    case link_errc::out_of_scope:
      return "the link opener does not open " + e.detail;
    case link_errc::handler_failed:
      return e.detail;
    case link_errc::handler_not_started:
      return "the default handler could not be started";
    case link_errc::no_window:
      return "no window to open links from";
  }
  return "the link was not opened";
}

result<void, link_error> link_opener::open(const std::string& url) const {
  if (!link_in_scope(url, hub_base_)) return unexpected(link_error{link_errc::out_of_scope, url});
  return launcher_(url);
}

}  // namespace cvn::desktop
