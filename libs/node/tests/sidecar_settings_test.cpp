/*
 * Exercises the check of the local sidecar settings: which base URLs count as plain loopback, the
 * order in which mock mode and the URL and token pair are checked, and how the two environment
 * variables are read. check_sidecar_settings returns either an error or a success. A success holds
 * nothing when no sidecar is configured, or the URL and token exactly as given.
 */
#include "cvn/node/sidecar_settings.hpp"

#include <gtest/gtest.h>

namespace cvn::node {
namespace {

TEST(SidecarSettings, AcceptsLoopbackUrls) {
  for (const char* url : {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:8080",
                          "http://localhost:65535/v1", "http://127.0.0.1/", "http://localhost:",
                          "http://127.0.0.1/?x=1", "http://127.0.0.1:8080?x=1", "http://127.0.0.1/a@b"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(is_loopback_sidecar_url(url));
    // A loopback URL with a token passes, and both values come back unchanged.
    auto r = check_sidecar_settings(false, {url, "tok"});
    ASSERT_TRUE(r);
    // The outer result holds the success, and the inner optional holds the settings.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->url, url);
    EXPECT_EQ((*r)->token, "tok");
  }
}

TEST(SidecarSettings, RefusesUrlsThatAreNotPlainLoopback) {
  for (const char* url : {
           "http://127.0.0.1.evil.com",      // host only begins with the address
           "http://127.0.0.10",              //
           "http://localhostx/",             //
           "https://127.0.0.1",              // secure scheme
           "HTTP://127.0.0.1",               // capital scheme
           "http://[::1]:8080",              // IPv6 loopback
           "http://127.0.0.1:1@elsewhere/",  // user info hiding another host
           "http://user@localhost/",         //
           "http://127.0.0.1\\@evil.com/",   // backslash read as a slash by some parsers
           "http://127.0.0.1:99999",         // port out of range
           "http://127.0.0.1:80a",           //
           "http://127.0.0.1/ x",            // space
           "http://127.0.0.",                // shorter than 16 characters
           "http://127.0.0.1?x=1",           // a query right behind the host
           "http://localhost#x",             // a fragment right behind the host
           "",                               //
       }) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_loopback_sidecar_url(url));
    auto r = check_sidecar_settings(false, {url, "tok"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, errc::sidecar_url_not_loopback);
    // Every refusal names the offending URL verbatim at the end of its message, including the
    // empty one.
    EXPECT_EQ(display_text(r.error()),
              std::string("llama.cpp sidecar base URL must be loopback (127.0.0.1), got: ") + url);
  }
}

TEST(SidecarSettings, ChecksTheVariablesInOrder) {
  const std::string misconfigured =
      "llama.cpp sidecar misconfigured: exactly one of the sidecar env vars is set \xe2\x80\x94 set both "
      "CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN or neither";
  struct order_case {
    const char* name;
    bool mock;
    sidecar_env env;
    std::optional<errc> want;
  };
  // Mock mode is checked first and fails whether or not the variables are set. Next, a half-set
  // pair is reported as misconfigured before the URL is ever checked, so a non-loopback URL alone
  // still gives sidecar_misconfigured. When neither variable is set, the result is a success with
  // no settings.
  const std::vector<order_case> cases = {
      {"neither", false, {}, std::nullopt},
      {"mock_first", true, {"http://127.0.0.1:1", "t"}, errc::mock_runtime_unavailable},
      {"mock_with_one", true, {std::nullopt, "t"}, errc::mock_runtime_unavailable},
      {"token_only", false, {std::nullopt, "t"}, errc::sidecar_misconfigured},
      {"url_only", false, {"http://127.0.0.1", std::nullopt}, errc::sidecar_misconfigured},
      {"url_only_not_loopback", false, {"http://evil", std::nullopt}, errc::sidecar_misconfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_sidecar_settings(c.mock, c.env);
    if (!c.want) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, *c.want);
    if (*c.want == errc::sidecar_misconfigured) {
      EXPECT_EQ(display_text(r.error()), misconfigured);
    }
  }
}

// Changes the process environment and restores it before asserting, so later reads see the
// variables unset.
TEST(SidecarSettings, ReadsTheEnvironmentAndDropsNonUtf8Values) {
  ::setenv("CVN_LLAMACPP_URL", "http://127.0.0.1:9", 1);
  ::setenv("CVN_LLAMACPP_TOKEN", "bad\xff", 1);
  const auto env = read_sidecar_env();
  ::unsetenv("CVN_LLAMACPP_URL");
  ::unsetenv("CVN_LLAMACPP_TOKEN");
  EXPECT_EQ(env.url, "http://127.0.0.1:9");
  // A token that is not valid UTF-8 reads as unset, while the valid URL beside it is still read.
  EXPECT_EQ(env.token, std::nullopt);
  EXPECT_EQ(read_sidecar_env().url, std::nullopt);
}

}  // namespace
}  // namespace cvn::node
