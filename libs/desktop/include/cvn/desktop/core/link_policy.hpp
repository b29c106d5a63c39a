#pragma once
// What the window may load and what the link opener may open.
//
// The window shows only the embedded page: a navigation to anything but the
// page's own app:// origin is refused. The link opener opens only addresses
// under the hub's built-in base address ("<base>/" and anything after it,
// compared byte for byte, so another scheme, host, port or letter case is
// refused) and hands the address to the desktop's default handler as one
// argument, never through a shell.

#include <functional>
#include <string>
#include <string_view>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

// Why a link was not opened.
enum class link_errc {
  out_of_scope = 1,     // detail: the address, outside the opener's scope
  handler_failed,       // detail: the desktop's own text for the failed launch
  handler_not_started,  // the launch failed without a text
  no_window,            // no shell to open links from (headless)
};

struct link_error {
  link_errc code = link_errc::handler_not_started;
  std::string detail;
};

// The text the page shows for a link that did not open.
std::string display_text(const link_error& e);

// True for an address on the page's own origin: "app://corvandel/" and
// anything after it.
bool is_page_navigation(std::string_view uri) noexcept;

// True when the link opener's scope, "<hub_base>/*", covers `url`.
bool link_in_scope(std::string_view url, std::string_view hub_base) noexcept;

// The link opener: the scope check, then the launcher.
class link_opener {
 public:
  // Opens one address with the desktop's default handler.
  using launcher_fn = std::function<result<void, link_error>(const std::string& url)>;

  link_opener(std::string hub_base, launcher_fn launcher)
      : hub_base_(std::move(hub_base)), launcher_(std::move(launcher)) {}

  result<void, link_error> open(const std::string& url) const;

 private:
  std::string hub_base_;
  launcher_fn launcher_;
};

}  // namespace cvn::desktop
