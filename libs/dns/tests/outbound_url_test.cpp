/*
 * Pins which URLs check_outbound_url admits. https is admitted for any host. Plain http is
 * admitted only when the host is a literal loopback address, and every other scheme is refused as
 * not_http. Each table row names the refusal it expects, or none if the URL should be admitted.
 */
#include "cvn/dns/outbound_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace cvn::dns {
namespace {

// A URL with its expected outcome; a refusal code turns the row into a negative case.
struct address_case {
  const char* url;
  std::optional<outbound_url_errc> refusal;  // nothing: admitted
};

TEST(OutboundUrl, HttpsAnywherePlainHttpOnlyToALoopbackAddress) {
  const std::vector<address_case> cases = {
      {"https://hub.example", std::nullopt},
      {"https://hub.example:8443/base/", std::nullopt},
      {"https://10.0.0.1", std::nullopt},
      {"http://127.0.0.1:9", std::nullopt},
      {"http://127.3.2.1/x", std::nullopt},  // the whole 127/8
      {"http://[::1]:9", std::nullopt},
      {"http://2130706433:9/", std::nullopt},  // 127.0.0.1 written as one number
      {"http://hub.example", outbound_url_errc::plain_http_off_machine},
      {"http://10.0.0.1", outbound_url_errc::plain_http_off_machine},
      {"http://0.0.0.0:9", outbound_url_errc::plain_http_off_machine},
      {"http://[::]:9", outbound_url_errc::plain_http_off_machine},
      {"http://[::ffff:127.0.0.1]:9", outbound_url_errc::plain_http_off_machine},
      // A name is resolved elsewhere, whatever it says.
      {"http://localhost:9", outbound_url_errc::plain_http_off_machine},
      {"http://127.0.0.1.example:9", outbound_url_errc::plain_http_off_machine},
      // The host is what counts, not user information that looks like one.
      {"http://127.0.0.1@hub.example/", outbound_url_errc::plain_http_off_machine},
      {"ftp://hub.example", outbound_url_errc::not_http},
      {"hub.example", outbound_url_errc::not_http},
      {"", outbound_url_errc::not_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = check_outbound_url(c.url);
    // A refused row must fail with exactly the listed code. An admitted row only needs to succeed.
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got);
    }
  }
}

}  // namespace
}  // namespace cvn::dns
