/*
 * Tests the DoH resolver against a scripted local HTTP server that stands in for the DoH endpoint.
 * fake_doh routes each request to a reply set by the test, keyed on the qtype read from the end of
 * the query body. answer builds the DNS reply bytes, and fake_clock lets a test move time to check
 * caching. The cases cover environment settings, the A-then-AAAA order, caching, address literals,
 * fallback to the system resolver, and use by the HTTP client.
 */
#include "cvn/dns/doh_resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "cvn/dns/dns_message.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::dns {
namespace {

using testkit::recorded_request;
using testkit::scripted_http_server;
using testkit::scripted_reply;

// Builds a lookup over a copied map; names not in the map read as unset.
env_reader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DohSettings, ReadsTheEnvironment) {
  struct env_case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string url;
    bool system_only;
  };
  // Unset, empty, white-space-only or non-UTF-8 values of CVN_DOH_URL fall back to
  // default_doh_url.
  const std::string def(default_doh_url);
  for (const auto& c : std::vector<env_case>{
           {"unset", {}, def, false},
           {"empty", {{"CVN_DOH_URL", ""}}, def, false},
           {"white_space_only", {{"CVN_DOH_URL", " \t\xC2\xA0\xE3\x80\x80"}}, def, false},
           {"not_utf8", {{"CVN_DOH_URL", "http://\xFF/"}}, def, false},
           {"kept_with_its_spaces", {{"CVN_DOH_URL", " http://127.0.0.1:1/q "}}, " http://127.0.0.1:1/q ", false},
           {"system", {{"CVN_DNS", "system"}}, def, true},
           {"system_any_case", {{"CVN_DNS", "SyStEm"}}, def, true},
           {"system_with_space", {{"CVN_DNS", "system "}}, def, false},
           {"longer_word", {{"CVN_DNS", "systemd"}}, def, false},
       }) {
    SCOPED_TRACE(c.name);
    auto s = doh_settings_from_env(env_of(c.vars));
    EXPECT_EQ(s.doh_url, c.url);
    EXPECT_EQ(s.system_only, c.system_only);
  }
}

// A DNS answer holding `v4` A records or `v6` AAAA records for the question.
std::string answer(std::uint16_t qtype, const std::vector<std::string>& addrs, std::uint8_t rcode = 0) {
  std::string m;
  auto put16 = [&m](std::uint16_t v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xff));
  };
  put16(0);
  // The rcode sits in the low four bits of the flags, so 3 gives 0x8183.
  put16(static_cast<std::uint16_t>(0x8180 | rcode));
  put16(0);
  put16(static_cast<std::uint16_t>(addrs.size()));
  put16(0);
  put16(0);
  for (const auto& a : addrs) {
    m.push_back(0);  // root owner name
    put16(qtype);
    put16(qclass_in);
    put16(0);
    put16(30);
    // The record length follows the address family, not qtype, so a v6 address under qtype A would
    // make a 16-byte A record.
    auto ip = boost::asio::ip::make_address(a);
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      put16(4);
      m.append(b.begin(), b.end());
    } else {
      auto b = ip.to_v6().to_bytes();
      put16(16);
      m.append(b.begin(), b.end());
    }
  }
  return m;
}

// A query ends with a 2-byte QTYPE and then a 2-byte QCLASS, so the type is at size - 4 and size -
// 3. The body must hold at least four bytes.
std::uint16_t qtype_of(const recorded_request& r) {
  const auto& b = r.body;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[b.size() - 4]) << 8) |
                                    static_cast<unsigned char>(b[b.size() - 3]));
}

// A DoH endpoint whose A and AAAA answers the test scripts.
struct fake_doh {
  std::function<scripted_reply(std::uint16_t qtype)> reply;
  // reply is declared before server and so is built first; the server calls it with the qtype of
  // each request.
  scripted_http_server server{[this](const recorded_request& r) { return reply(qtype_of(r)); }};
  std::string url() const { return server.base_url() + "/dns-query"; }
};

struct fake_clock {
  // Starts one hour in. fn captures this, so the fake_clock must outlive any resolver given its
  // function.
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  steady_clock_fn fn() {
    return [this] { return t; };
  }
};

TEST(DohResolver, AsksAThenAaaaAndCachesForFiveMinutes) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) {
    if (q == qtype_a) return scripted_reply{200, {}, answer(q, {"127.0.0.2", "127.0.0.3"})};
    return scripted_reply{200, {}, answer(q, {"::1"})};
  };
  fake_clock clock;
  doh_resolver r({doh.url(), false}, clock.fn());

  auto got = r.resolve("svc.test");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].to_string(), "127.0.0.2");
  EXPECT_EQ((*got)[1].to_string(), "127.0.0.3");
  EXPECT_EQ((*got)[2].to_string(), "::1");

  auto reqs = doh.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/dns-query");
  EXPECT_EQ(reqs[0].header("content-type"), "application/dns-message");
  EXPECT_EQ(reqs[0].header("accept"), "application/dns-message");
  EXPECT_EQ(qtype_of(reqs[0]), qtype_a);
  EXPECT_EQ(qtype_of(reqs[1]), qtype_aaaa);
  EXPECT_EQ(std::vector<std::uint8_t>(reqs[0].body.begin(), reqs[0].body.end()),
            *build_dns_query("svc.test", qtype_a));

  // At 299 seconds the cached answer still serves, with no new requests.
  clock.t += std::chrono::seconds(299);
  ASSERT_TRUE(r.resolve("svc.test"));
  EXPECT_EQ(doh.server.request_count(), 2u);
  // A trailing dot asks the same question but is a separate cache entry.
  ASSERT_TRUE(r.resolve("svc.test."));
  // "svc.test." is looked up on its own, costing a new A and AAAA pair.
  EXPECT_EQ(doh.server.request_count(), 4u);

  // Now 300 seconds after "svc.test" was cached, the entry has expired and both questions are
  // asked again.
  clock.t += std::chrono::seconds(1);
  ASSERT_TRUE(r.resolve("svc.test"));
  EXPECT_EQ(doh.server.request_count(), 6u);
}

TEST(DohResolver, AnswersAddressLiteralsWithoutAsking) {
  fake_doh doh;
  // Every DoH reply would be a 500, yet literals are answered without any request.
  doh.reply = [](std::uint16_t) { return scripted_reply{500, {}, ""}; };
  doh_resolver r({doh.url(), false});
  for (const char* literal : {"10.0.0.1", "::1", "2001:db8::7"}) {
    SCOPED_TRACE(literal);
    auto got = r.resolve(literal);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], boost::asio::ip::make_address(literal));
  }
  EXPECT_EQ(doh.server.request_count(), 0u);
}

TEST(DohResolver, UsesAnyStatusAndDropsAFailedAaaa) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) {
    // The A answer is used despite status 500. The unparsable AAAA reply is dropped instead of
    // failing the lookup.
    if (q == qtype_a) return scripted_reply{500, {}, answer(q, {"127.0.0.9"})};
    return scripted_reply{200, {}, "not dns"};
  };
  doh_resolver r({doh.url(), false});
  auto got = r.resolve("svc.test");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].to_string(), "127.0.0.9");
}

// The system resolver answers "localhost" from the hosts file, without any
// traffic; it stands in for every fallback case.
TEST(DohResolver, FallsBackToTheSystemResolver) {
  struct fallback {
    const char* name;
    std::function<scripted_reply(std::uint16_t)> reply;
    std::size_t requests;
  };
  for (const auto& c : std::vector<fallback>{
           {"nxdomain", [](std::uint16_t q) { return scripted_reply{200, {}, answer(q, {}, 3)}; }, 1},
           {"empty_a_and_aaaa", [](std::uint16_t q) { return scripted_reply{200, {}, answer(q, {})}; }, 2},
           {"garbage", [](std::uint16_t) { return scripted_reply{200, {}, "x"}; }, 1},
       }) {
    SCOPED_TRACE(c.name);
    fake_doh doh;
    doh.reply = c.reply;
    doh_resolver r({doh.url(), false});
    auto got = r.resolve("localhost");
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->empty());
    EXPECT_TRUE((*got)[0].is_loopback());
    EXPECT_EQ(doh.server.request_count(), c.requests);
  }
}

TEST(DohResolver, TimedOutAExchangeSkipsAaaa) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) {
    // Each reply is held back 3.5 seconds, longer than the resolver waits for the A exchange, so
    // AAAA is never asked and the system resolver answers.
    return scripted_reply{200, {}, answer(q, {"127.0.0.5"}), std::chrono::milliseconds(3500)};
  };
  doh_resolver r({doh.url(), false});
  auto got = r.resolve("localhost");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].is_loopback());
  EXPECT_EQ(doh.server.request_count(), 1u);
}

TEST(DohResolver, SystemModeAndUnusableUrlsNeverReachDoh) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) { return scripted_reply{200, {}, answer(q, {"127.0.0.5"})}; };
  // System-only settings, an unparsable url and a non-http scheme all send every lookup to the
  // system resolver.
  for (const doh_settings& s : {doh_settings{doh.url(), true}, doh_settings{"not a url", false},
                                doh_settings{"file:///etc/hosts", false}}) {
    SCOPED_TRACE(s.doh_url);
    doh_resolver r(s);
    auto got = r.resolve("localhost");
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)[0].is_loopback());
  }
  EXPECT_EQ(doh.server.request_count(), 0u);
}

TEST(DohResolver, FailsWhenNeitherPathHasAnAddressAndCachesNothing) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) { return scripted_reply{200, {}, answer(q, {}, 3)}; };
  doh_resolver r({doh.url(), false});
  // A 64-byte label cannot be encoded: no DoH request, and the system
  // resolver refuses it before sending anything.
  const std::string host = std::string(64, 'a') + ".test";
  // The second call fails the same way, with no DoH traffic either time.
  for (int i = 0; i < 2; ++i) {
    auto got = r.resolve(host);
    ASSERT_FALSE(got);
    EXPECT_EQ(display_text(got.error()), "dns: no addresses");
  }
  EXPECT_EQ(doh.server.request_count(), 0u);
}

// The seam to the HTTP clients: a client built with the resolver sends its
// transfers to the resolver's addresses, never asking the system.
TEST(DohResolver, FeedsTheHttpClient) {
  fake_doh doh;
  doh.reply = [](std::uint16_t q) {
    return q == qtype_a ? scripted_reply{200, {}, answer(q, {"127.0.0.1"})}
                        : scripted_reply{200, {}, answer(q, {})};
  };
  scripted_http_server target([](const recorded_request&) {
    scripted_reply r;
    r.status = 204;
    return r;
  });
  auto client = http_client::builder()
                    .name_resolver(std::make_shared<doh_resolver>(doh_settings{doh.url(), false}))
                    .build();
  // The Host header keeps the name and port from the url, not the resolved address.
  const std::string authority = "hub.test:" + std::to_string(target.port());
  auto res = client.send({"GET", "http://" + authority + "/ping", {}, {}});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(target.request_count(), 1u);
  EXPECT_EQ(target.requests()[0].header("host"), authority);
  // One A and one AAAA question for the single transfer.
  EXPECT_EQ(doh.server.request_count(), 2u);
}

}  // namespace
}  // namespace cvn::dns
