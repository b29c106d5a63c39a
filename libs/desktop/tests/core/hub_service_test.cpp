/*
 * Checks how the hub service picks its address and key from environment lookups, and how hub
 * errors become display text. hub_service_from_env takes a lookup function instead of reading the
 * process environment, so each case feeds it a map. The service then exposes the chosen address,
 * the key text as given, and a parsed key that is either 32 bytes or an error with text.
 */
#include "cvn/desktop/core/hub_service.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cvn/desktop/core/app_config.hpp"
#include "cvn/desktop/core/settings_config.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::desktop {
namespace {

// Sixty-four hex digits, so it parses to exactly the 32 bytes the key needs.
const std::string key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(HubService, TheDriverEnvironmentReplacesTheBuiltInHubWhereItIsSet) {
  struct env_case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string address;  // expected
    std::string key;      // expected key_hex()
    std::string key_error;  // "" when the key parses
  };
  // When a variable is unset or empty, the expected values are whatever the built-in hub gives. If
  // the built-in key text is empty, parsing it reports zero bytes, so the expected error is chosen
  // from that.
  const std::string built_in_url(builtin_hub_url());
  const std::string built_in_key(built_in_hub_key_hex());
  // In "both set" the key has a leading space and a trailing CR LF, yet key_hex() must equal the
  // bare digits, so surrounding white space is stripped. "empty values" shows that an empty
  // variable counts as unset.
  const std::vector<env_case> cases{
      {"nothing set", {}, built_in_url, built_in_key, built_in_key.empty() ? "hub key: 0 bytes, expected 32" : ""},
      {"both set", {{"CVN_HUB_URL", "http://127.0.0.1:9"}, {"CVN_HUB_KEY_HEX", " " + key_hex + "\r\n"}},
       "http://127.0.0.1:9", key_hex, ""},
      {"empty values", {{"CVN_HUB_URL", ""}, {"CVN_HUB_KEY_HEX", ""}}, built_in_url, built_in_key,
       built_in_key.empty() ? "hub key: 0 bytes, expected 32" : ""},
      {"bad key", {{"CVN_HUB_KEY_HEX", "zz"}}, built_in_url, "zz", "hub key hex: invalid hex digit"},
      // The key is its first 32 bytes; the text stays as given for the catalog check.
      {"longer key", {{"CVN_HUB_KEY_HEX", key_hex + "00"}}, built_in_url, key_hex + "00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name absent from the case's map yields nullopt, which the service treats as unset.
    auto hub = hub_service_from_env([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(hub->default_address(), c.address);
    EXPECT_EQ(hub->key_hex(), c.key);
    if (c.key_error.empty()) {
      ASSERT_TRUE(hub->key()) << display_text(hub->key().error());
      // substr(0, 64) keeps 32 bytes' worth of hex: the whole text for a 64-digit key, and key_hex
      // without the trailing 00 in the longer case.
      EXPECT_EQ(to_hex(hub->key()->bytes()), c.key.substr(0, 64));
    } else {
      ASSERT_FALSE(hub->key());
      EXPECT_EQ(display_text(hub->key().error()), c.key_error);
    }
  }
}

// The page and the log show these texts as the layer below worded them.
TEST(HubService, EachErrorShowsTheTextOfItsSource) {
  struct text_case {
    const char* name;
    hub_error error;
    std::string want;
  };
  // identity_failed carries no text of its own, so its display comes from the io error with an "io
  // error: " prefix. The other two show their stored text unchanged.
  const std::vector<text_case> cases{
      {"malformed_key",
       {hub_errc::malformed_key, "hub key: 31 bytes, expected 32", {}},
       "hub key: 31 bytes, expected 32"},
      {"identity_failed",
       {hub_errc::identity_failed, {}, node::io_error(std::string("identity.seed has 5 bytes"))},
       "io error: identity.seed has 5 bytes"},
      {"client_refused",
       {hub_errc::client_refused,
        "tracker URL must use https (plain http only on this machine)",
        {}},
       "tracker URL must use https (plain http only on this machine)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.want);
  }
}

}  // namespace
}  // namespace cvn::desktop
