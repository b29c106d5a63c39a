/*
 * Checks which URLs the desktop shell may hand to the system's link handler and which URIs its
 * window may navigate to. link_in_scope compares a URL with the hub base by exact text, and
 * link_opener puts that test in front of an injected launch function. display_text turns each
 * link_error into the words the page shows.
 */
#include "cvn/desktop/core/link_policy.hpp"

#include <gtest/gtest.h>

namespace cvn::desktop {
namespace {

constexpr std::string_view hub = "https://hub.example";

TEST(LinkPolicy, OpenerScopeIsTheHubBaseAndAnyPath) {
  // The base must be followed by a slash and may then have any path, query, fragment or dot
  // segments. Scheme and host must match in their given case. An explicit port, user info, a
  // longer host, or the base appearing later in the path all fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://hub.example/verify?code=AB-12", true},
      {"https://hub.example/", true},
      {"https://hub.example/a/b/../c#x", true},
      {"https://hub.example", false},
      {"http://hub.example/verify", false},
      {"HTTPS://hub.example/verify", false},
      {"https://HUB.example/verify", false},
      {"https://hub.example.evil.test/verify", false},
      {"https://hub.example:443/verify", false},
      {"https://hub.example@evil.test/", false},
      {"https://evil.test/https://hub.example/", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(link_in_scope(url, hub), allowed);
  }
}

TEST(LinkPolicy, OpenerLaunchesOnlyWhatItsScopeAllows) {
  std::vector<std::string> launched;
  // The launcher only records what reaches it, so the final check shows that a refused URL never
  // got past the scope test.
  link_opener opener(std::string(hub), [&](const std::string& url) -> result<void, link_error> {
    launched.push_back(url);
    return {};
  });
  EXPECT_TRUE(opener.open("https://hub.example/verify?code=X"));
  auto refused = opener.open("http://hub.example/verify");
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()),
            "the link opener does not open http://hub.example/verify");
  EXPECT_EQ(launched, std::vector<std::string>{"https://hub.example/verify?code=X"});
}

// What the page shows when a link does not open.
TEST(LinkPolicy, FailuresGiveThePageItsText) {
  // handler_failed shows the handler's own message as is; the other kinds carry no text and
  // display a fixed sentence.
  const std::vector<std::pair<link_error, std::string>> cases = {
      {{link_errc::handler_failed, "Operation not supported"}, "Operation not supported"},
      {{link_errc::handler_not_started, {}}, "the default handler could not be started"},
      {{link_errc::no_window, {}}, "no window to open links from"},
  };
  for (const auto& [error, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(display_text(error), want);
  }
}

TEST(LinkPolicy, WindowNavigatesOnlyOnThePageOrigin) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app://corvandel/index.html", true},
      {"app://corvandel/", true},
      {"app://corvandel", false},
      {"app://corvandel.evil/index.html", false},
      {"APP://corvandel/index.html", false},
      {"https://hub.example/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [uri, allowed] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_page_navigation(uri), allowed);
  }
}

}  // namespace
}  // namespace cvn::desktop
