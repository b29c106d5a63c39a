/*
 * Checks the one embedded page the app serves. Each serve fills the style nonce placeholder with a
 * fresh value, its content security policy pins the inline script by its SHA-256 hash, and only
 * certain request paths select it.
 */
#include "cvn/desktop/core/page_asset.hpp"

#include <gtest/gtest.h>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/types/base64.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::desktop {
namespace {

// Returns the text between the first <script> tag and the next </script>; 8 is the length of
// "<script>".
std::string inline_script(std::string_view page) {
  const auto start = page.find("<script>") + 8;
  return std::string(page.substr(start, page.find("</script>", start) - start));
}

TEST(PageAsset, EachServeHasItsOwnNonce) {
  // The counter starts at 41, so the first serve draws 42 and the second 43, each appearing as the
  // nonce attribute.
  std::uint64_t next = 41;
  auto counter = [&] { return ++next; };
  auto first = serve_asset("/index.html", counter);
  auto second = serve_asset("/index.html", counter);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body.find(style_nonce_placeholder), std::string::npos);
  EXPECT_NE(first->body.find("nonce=\"42\""), std::string::npos);
  EXPECT_NE(second->body.find("nonce=\"43\""), std::string::npos);
  // With the system source, two serves differ too.
  EXPECT_NE(serve_asset("/index.html")->body, serve_asset("/index.html")->body);
}

TEST(PageAsset, PolicyIsTheConfiguredOneWithTheInlineScriptHash) {
  const std::string script = inline_script(embedded_page());
  ASSERT_FALSE(script.empty());
  // A 32-byte digest in padded base64 is 44 characters; adding the 8 characters of 'sha256- and
  // the closing quote gives 53.
  const std::string hash = "'sha256-" + base64_encode(sha256(script), base64_alphabet::standard, true) + "'";
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(embedded_script_hash(), hash);
  auto served = serve_asset("/index.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
                hash);
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
}

TEST(PageAsset, PathSelectsTheOnePage) {
  // Empty text, or the name with or without a leading slash, selects the page. The match is exact
  // and case-sensitive, so a bare slash, a doubled or trailing slash and upper case are refused.
  for (const char* path : {"", "/index.html", "index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(serve_asset(path));
  }
  for (const char* path : {"/", "/other.js", "//index.html", "/index.html/", "/INDEX.HTML"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(serve_asset(path));
  }
}

// size() counts bytes, so any multi-byte character in the title counts by its encoded length.
TEST(AppConfig, WindowTitleIsThirtyEightBytes) { EXPECT_EQ(main_window_title.size(), 38u); }

}  // namespace
}  // namespace cvn::desktop
