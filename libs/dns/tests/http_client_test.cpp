/*
 * Tests the HTTP client against scripted local servers: request and answer exchange, transport
 * failures, streaming into body sinks, head sinks, redirects, Content-Length reading and URL
 * parsing. fixed_resolver replaces name lookup with a fixed address list and counts its calls.
 * This lets tests use made-up host names that reach a local server and check how many lookups a
 * send made.
 */
#include "cvn/dns/http_client.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::dns {
namespace {

using testkit::recorded_request;
using testkit::scripted_http_server;
using testkit::scripted_reply;

// Answers from a fixed table, whatever is asked.
struct fixed_resolver final : name_resolver {
  std::vector<ip_address> addrs;
  int calls = 0;
  // Counts every call. An empty table fails with no_addresses, any other table is returned as is.
  result<std::vector<ip_address>, errc> resolve(std::string_view) override {
    ++calls;
    if (addrs.empty()) return unexpected(errc::no_addresses);
    return addrs;
  }
};

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer) {
  scripted_http_server server([](const recorded_request& r) {
    scripted_reply reply;
    reply.status = 201;
    reply.headers = {{"X-Echo", r.header("x-a")}};
    reply.body = "got " + r.body;
    return reply;
  });
  auto resolver = std::make_shared<fixed_resolver>();
  resolver->addrs = {boost::asio::ip::make_address("127.0.0.1")};
  auto client = http_client::builder().name_resolver(resolver).build();
  const std::string url = "http://svc.test:" + std::to_string(server.port()) + "/x?q=1";
  // Headers go out as given, including one with an empty value.
  auto res = client.send({"POST", url, {{"X-A", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "got {}");
  EXPECT_EQ(res->header("x-echo"), "1");
  EXPECT_EQ(resolver->calls, 1);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/x?q=1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // The empty header is sent, with an empty value.
  bool has_empty = false;
  for (const auto& [k, v] : req.headers) has_empty = has_empty || (k == "X-Empty" && v.empty());
  EXPECT_TRUE(has_empty);
}

TEST(HttpClient, ReportsTransportFailures) {
  scripted_http_server slow([](const recorded_request&) {
    scripted_reply r;
    // The 2000 ms delay outlasts the client's 200 ms limit set below.
    r.delay = std::chrono::milliseconds(2000);
    return r;
  });
  auto resolver = std::make_shared<fixed_resolver>();
  auto client = http_client::builder()
                    .name_resolver(resolver)
                    .timeout(std::chrono::milliseconds(200))
                    .build();
  // No address for the host: the resolver's text.
  auto no_addr = client.send({"GET", "http://nowhere.test/", {}, {}});
  ASSERT_FALSE(no_addr);
  // The resolver's failure reaches the caller as its display text, classed as a connect failure.
  EXPECT_EQ(no_addr.error().text, "dns: no addresses");
  EXPECT_EQ(no_addr.error().failure, http_failure::connect);
  // An address literal needs no resolver; the time limit ends the exchange.
  auto late = client.send({"GET", slow.base_url() + "/", {}, {}});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text.find("timed out"), std::string::npos) << late.error().text;
  EXPECT_EQ(late.error().failure, http_failure::timeout);
  // Only http and https.
  EXPECT_FALSE(client.send({"GET", "file:///etc/hosts", {}, {}}));
  // Only nowhere.test asked the resolver. The literal address and the file url never did.
  EXPECT_EQ(resolver->calls, 1);
}

TEST(HttpClient, StreamsTheBodyToASinkThatMayStopIt) {
  scripted_http_server server([](const recorded_request&) {
    scripted_reply r;
    r.body = std::string(100000, 'x');
    return r;
  });
  auto client = http_client::builder().build();
  std::size_t seen = 0;
  auto res = client.send({"GET", server.base_url() + "/", {}, {}}, [&](std::string_view c) {
    seen += c.size();
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(seen, 100000u);
  // When a body sink takes the bytes, the result's body stays empty.
  EXPECT_TRUE(res->body.empty());
  auto stopped = client.send({"GET", server.base_url() + "/", {}, {}}, [](std::string_view) { return false; });
  // A sink returning false fails the request.
  EXPECT_FALSE(stopped);

  // Gathered into pieces of at least 40000 bytes; the last one may be smaller.
  auto gathering = http_client::builder().body_piece_bytes(40000).build();
  std::vector<std::size_t> pieces;
  auto gathered = gathering.send({"GET", server.base_url() + "/", {}, {}}, [&](std::string_view c) {
    pieces.push_back(c.size());
    return true;
  });
  ASSERT_TRUE(gathered);
  ASSERT_GE(pieces.size(), 2u);
  // Every piece but the last holds at least 40000 bytes, and the pieces add up to the whole body.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i], 40000u);
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}), 100000u);
  // A sink that stops at the last piece fails the request.
  std::size_t calls = 0;
  auto last_refused = gathering.send({"GET", server.base_url() + "/", {}, {}}, [&](std::string_view) {
    // Refuses only the final piece, relying on this transfer splitting the same way as the
    // previous one.
    return ++calls < pieces.size();
  });
  EXPECT_FALSE(last_refused);
}

TEST(HttpClient, HandsTheHeadOverBeforeTheBody) {
  scripted_http_server server([](const recorded_request& r) {
    scripted_reply reply;
    reply.status = r.target == "/refused" ? 429 : 200;
    reply.headers = {{"X-Kind", "sse"}};
    reply.body = "data: 1\n\n";
    return reply;
  });
  auto client = http_client::builder().build();
  std::vector<std::string> seen;
  const head_sink head = [&](int status, const http_headers& headers) {
    std::string kind;
    for (const auto& [k, v] : headers)
      if (k == "X-Kind") kind = v;
    seen.push_back("head " + std::to_string(status) + " " + kind);
    // Returning false refuses the 429 head.
    return status == 200;
  };
  const body_sink body = [&](std::string_view c) {
    seen.push_back("body " + std::string(c));
    return true;
  };
  EXPECT_TRUE(client.send({"GET", server.base_url() + "/ok", {}, {}}, head, body));
  // Refusing the head ends the transfer before its body.
  EXPECT_FALSE(client.send({"GET", server.base_url() + "/refused", {}, {}}, head, body));
  // The refused head appears, but its body never reaches the body sink.
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 sse", "body data: 1\n\n", "head 429 sse"}));
}

// Each hop's host goes through the resolver; only the final answer reaches
// the caller's head and body sinks.
TEST(HttpClient, FollowsRedirectsWhenBuiltTo) {
  scripted_http_server target([](const recorded_request& r) {
    scripted_reply reply;
    reply.headers = {{"X-Auth-Seen", r.header("authorization")}};
    reply.body = r.method == "HEAD" ? "" : "file bytes";
    return reply;
  });
  const std::string elsewhere = "http://files.test:" + std::to_string(target.port()) + "/blob";
  scripted_http_server origin([&](const recorded_request& r) {
    scripted_reply reply;
    if (r.target == "/loop") {
      reply.status = 302;
      reply.headers = {{"Location", "/loop"}};
    } else if (r.target == "/relative") {
      reply.status = 307;
      reply.headers = {{"Location", "final"}};
    } else if (r.target == "/final") {
      reply.body = r.method + " at origin";
    } else if (r.target == "/see-other") {
      reply.status = 303;
      reply.headers = {{"Location", "/final"}};
    } else if (r.target == "/no-location") {
      reply.status = 302;
      reply.body = "no Location";
    } else {
      reply.status = 302;
      reply.headers = {{"Location", elsewhere}};
      reply.body = "redirect body";
    }
    return reply;
  });
  auto resolver = std::make_shared<fixed_resolver>();
  resolver->addrs = {boost::asio::ip::make_address("127.0.0.1")};
  // The client follows at most three redirects.
  auto client = http_client::builder().name_resolver(resolver).follow_redirects(3).build();
  const std::string base = "http://origin.test:" + std::to_string(origin.port());

  std::vector<int> heads;
  std::string body;
  // /file redirects with 302 to files.test on another port. Only the 200 from there reaches the
  // sinks.
  auto res = client.send({"GET", base + "/file", {{"Authorization", "secret"}, {"X-Keep", "1"}}, {}},
                         head_sink([&](int s, const http_headers&) {
                           heads.push_back(s);
                           return true;
                         }),
                         body_sink([&](std::string_view c) {
                           body.append(c);
                           return true;
                         }));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(body, "file bytes");
  // The credential stays with the first host; other headers travel on.
  EXPECT_EQ(res->header("x-auth-seen"), "");
  EXPECT_EQ(target.requests().at(0).header("x-keep"), "1");
  // One lookup each for origin.test and files.test.
  EXPECT_EQ(resolver->calls, 2);

  // A HEAD stays a HEAD and reads the final answer's length.
  auto head = client.send({"HEAD", base + "/file", {}, {}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(target.requests().back().method, "HEAD");

  // The 307 to "final" resolves against /relative to /final and keeps the POST.
  auto relative = client.send({"POST", base + "/relative", {}, "x"});
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->body, "POST at origin");
  // The 303 turns the POST into a GET.
  auto see_other = client.send({"POST", base + "/see-other", {}, "x"});
  ASSERT_TRUE(see_other);
  EXPECT_EQ(see_other->body, "GET at origin");

  // Without a Location, a 3xx is the answer.
  auto plain = client.send({"GET", base + "/no-location", {}, {}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "no Location");

  // /loop redirects to itself until the three-hop limit fails the request with a redirect failure.
  auto loop = client.send({"GET", base + "/loop", {}, {}});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().failure, http_failure::redirect);

  // A client not built to follow answers the redirect itself.
  auto unfollowed = http_client::builder().name_resolver(resolver).build().send({"GET", base + "/file", {}, {}});
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "redirect body");
}

TEST(HttpClient, ReadsTheDeclaredLength) {
  struct length_case {
    const char* name;
    http_headers headers;
    std::optional<std::uint64_t> want;
  };
  // Names match in any case, and the full 64-bit range is accepted. Signs, lists and values past
  // UINT64_MAX give nothing. Repeated headers count only when they agree.
  const std::vector<length_case> cases = {
      {"plain", {{"Content-Length", "1234"}}, 1234},
      {"any_case", {{"content-length", "0"}}, 0},
      {"largest", {{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
      {"overflow", {{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {"none", {{"Transfer-Encoding", "chunked"}}, std::nullopt},
      {"signed", {{"Content-Length", "+5"}}, std::nullopt},
      {"list", {{"Content-Length", "5, 5"}}, std::nullopt},
      {"repeated_same", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 5},
      {"repeated_other", {{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declared_length(c.headers), c.want);
  }
}

TEST(HttpClient, ParsesUrls) {
  // The brackets are dropped from an IPv6 literal, and https defaults to port 443.
  auto p = parse_http_url("https://[::1]/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 443);
  EXPECT_TRUE(p->host_is_address);
  // An explicit port is kept, and a name is not marked as an address.
  auto q = parse_http_url("http://hub.example:8080");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->host, "hub.example");
  EXPECT_EQ(q->port, 8080);
  EXPECT_FALSE(q->host_is_address);
  EXPECT_FALSE(parse_http_url("ftp://x/"));
  EXPECT_FALSE(parse_http_url("not a url"));
}

}  // namespace
}  // namespace cvn::dns
