/*
 * Checks the tracker client against an in-process fake hub that records each request and verifies
 * its signature with the test identity's public key. The fixture gives every test a hub and a
 * client; the remaining tests build their own where they need a path prefix or a stored token.
 * Covered are the signed POST path with its session header, URL joining under a prefix, the hub
 * verifier's rejection of each tampered field, decoding of hub answers into values or display
 * texts, the refusal of plain http beyond loopback, and opening a client from a token file.
 */
#include "cvn/tracker_api/tracker_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cvn/testkit/fake_hub.hpp"
#include "cvn/testkit/temp_dir.hpp"

namespace cvn::tracker_api {
namespace {

using nlohmann::json;
using testkit::fake_hub;
using testkit::hub_request;

// A seed filled with sevens yields the same key pair on every call, so a client and a hub built
// apart still agree on the key.
node_identity test_identity() {
  identity::ed25519_seed seed{};
  seed.fill(7);
  return std::make_shared<const identity::key_pair>(identity::key_pair::from_seed(seed));
}

class HubClient : public ::testing::Test {
 protected:
  // Runs once before any test in the suite builds a client; the third argument 1 overwrites a
  // value already in the environment.
  static void SetUpTestSuite() { ::setenv("CVN_DNS", "system", 1); }

  // Declared before hub_ because members initialise in declaration order and hub_ reads id_'s
  // verifying key.
  node_identity id_ = test_identity();
  fake_hub hub_{id_->verifying()};

  // The suffix is appended to the hub's base URL, letting a test add extra slashes. EXPECT_TRUE
  // records a failed build with its error text without stopping the test.
  std::shared_ptr<tracker_client> client(const std::string& suffix = "") {
    auto c = new_tracker_client(hub_.base_url() + suffix, id_);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return *c;
  }
};

TEST_F(HubClient, SignsPostsWithTheSessionHeader) {
  hub_.on("POST", "/api/v1/peers/heartbeat", [](const hub_request&) {
    return fake_hub::json_reply(200, {{"ok", true}});
  });
  // The trailing "//" makes the client join base and path across extra slashes; the target check
  // below expects a single slash.
  auto c = client("//");
  // Members added b then a are sent and hashed in byte order.
  json body = json::object();
  body["b"] = 1;
  body["a"] = "x";
  // Sent before any session token is set, so the first recorded request carries an empty session
  // value.
  auto first = c->send_signed_json("POST", "/api/v1/peers/heartbeat", body);
  ASSERT_TRUE(first) << display_text(first.error());
  EXPECT_EQ((*first)["ok"], true);
  // Set between the two sends, so reqs[0] and reqs[1] differ only in session and nonce.
  c->set_session_token("sess-1");
  ASSERT_TRUE(c->send_signed_json("POST", "/api/v1/peers/heartbeat", body));

  auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests carry the session header, even the first whose value is empty.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.verify_error, "") << r.raw.target;
    EXPECT_EQ(r.raw.target, "/api/v1/peers/heartbeat");  // no doubled slash at the seam
    EXPECT_EQ(r.raw.body, R"({"a":"x","b":1})");
    EXPECT_EQ(r.raw.header("content-type"), "application/json");
    EXPECT_TRUE(r.has_session_header);
  }
  EXPECT_EQ(reqs[0].session, "");
  EXPECT_EQ(reqs[1].session, "sess-1");
  // Two signed requests with the same body must still get distinct nonces.
  EXPECT_NE(reqs[0].token["nonce"], reqs[1].token["nonce"]);
}

TEST(HubClientPrefix, SignsOnlyThePathOfAGetAndLeavesTheCatalogUnsigned) {
  ::setenv("CVN_DNS", "system", 1);
  auto id = test_identity();
  // A hub behind a path prefix: the address has the prefix, the signed path not.
  fake_hub hub(id->verifying(), "/hub");
  hub.on("GET", "/api/v1/peers", [](const hub_request&) { return fake_hub::json_reply(200, json::array()); });
  hub.on("GET", "/api/v1/catalog", [](const hub_request&) { return fake_hub::json_reply(200, json::object()); });
  hub.on("POST", "/api/v1/auth/device/start", [](const hub_request&) {
    return fake_hub::json_reply(200, {{"code", "A"}});
  });
  // A trailing slash after the prefix must not double up with each request's leading slash.
  auto c = *new_tracker_client(hub.base_url() + "/hub/", id);
  // The query and the "/hub" prefix reach the wire, but the token's path holds only
  // "/api/v1/peers".
  ASSERT_TRUE(c->get_signed_json("/api/v1/peers?profile_id=cvn1:ab&limit=5", "GET"));
  // No method is passed here, so this request goes out without a signature.
  ASSERT_TRUE(c->get_signed_json("/api/v1/catalog", std::nullopt));
  ASSERT_TRUE(c->post_unsigned_json("/api/v1/auth/device/start", json::object()));

  auto reqs = hub.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].verify_error, "");
  EXPECT_EQ(reqs[0].raw.target, "/hub/api/v1/peers?profile_id=cvn1:ab&limit=5");
  EXPECT_EQ(reqs[0].token.value("path", ""), "/api/v1/peers");
  EXPECT_EQ(reqs[0].token.value("bodyDigest", ""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The unsigned catalog GET and the device-start POST carry neither an Authorization nor a
  // session header.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_FALSE(reqs[i].has_authorization);
    EXPECT_FALSE(reqs[i].has_session_header);
  }
}

// The hub side of the check must catch each kind of tampering, or the
// verdicts above would prove nothing.
TEST_F(HubClient, SignedRequestsFailVerificationWhenTampered) {
  hub_.on("POST", "/api/v1/events/job-result", [](const hub_request&) { return fake_hub::json_reply(200, {}); });
  auto c = client();
  ASSERT_TRUE(c->send_signed_json("POST", "/api/v1/events/job-result", {{"n", 1}}));
  const auto good = hub_.requests().at(0).raw;
  const auto key = id_->verifying();
  // The untouched request must verify first, so each later verdict comes from the one field
  // changed.
  ASSERT_EQ(testkit::verify_signed_request(good, key), "");

  auto body = good;
  body.body = R"({"n":2})";
  EXPECT_EQ(testkit::verify_signed_request(body, key), "body digest");
  auto path = good;
  path.target = "/api/v1/events/other";
  EXPECT_EQ(testkit::verify_signed_request(path, key), "path");
  auto method = good;
  method.method = "PUT";
  EXPECT_EQ(testkit::verify_signed_request(method, key), "method");
  // A key from a different seed (nines) must be rejected as the wrong installation id, even with
  // the request itself unchanged.
  identity::ed25519_seed other{};
  other.fill(9);
  EXPECT_EQ(testkit::verify_signed_request(good, identity::key_pair::from_seed(other).verifying()),
            "installation id");
  auto no_session = good;
  // Dropping the header altogether fails, even though its value here was empty.
  std::erase_if(no_session.headers, [](const auto& h) { return h.first == "X-CVN-Session"; });
  EXPECT_EQ(testkit::verify_signed_request(no_session, key), "session header missing");
}

TEST(HubResponse, DecodesEveryKindOfAnswer) {
  struct decode_case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // display text, or "ok:" + compact value
  };
  // Each case gives a status and raw body, and the expected result: "ok:" with the compact JSON,
  // or the error's display text. A 2xx status decodes as a value even when the body holds an
  // "error" member.
  for (const auto& c : std::vector<decode_case>{
           {"ok_value", 200, R"( {"x":1} )", R"(ok:{"x":1})"},
           {"ok_with_error_member", 201, R"({"error":{"code":"c"}})", R"(ok:{"error":{"code":"c"}})"},
           {"api_error", 409, R"({"error":{"code":"pending","message":"wait","retryable":true}})",
            "api 409 pending: wait (retryable=true)"},
           {"api_error_string", 404, R"({"error":"gone"})", "api 404 unknown:  (retryable=false)"},
           {"api_retryable_not_bool", 503, R"({"error":{"code":"","retryable":"yes"}})",
            "api 503 :  (retryable=false)"},
           {"http_without_error", 404, R"({"detail":1})", "http 404"},
           {"http_array", 500, "[]", "http 500"},
           {"html_error", 502, "<html>", "invalid response: /api/v1/x: HTTP 502, unparseable body (6 bytes): "},
           {"empty_204", 204, "", "invalid response: /api/v1/x: HTTP 204, unparseable body (0 bytes): "},
           {"two_values", 200, "{} {}", "invalid response: /api/v1/x: HTTP 200, unparseable body (5 bytes): "},
       }) {
    SCOPED_TRACE(c.name);
    dns::http_response res;
    res.status = c.status;
    res.body = c.body;
    auto got = decode_hub_response(res, "/api/v1/x");
    const std::string text = got ? "ok:" + got->dump() : display_text(got.error());
    // A want ending in "): " is a prefix only, because the JSON parser's own message follows it.
    if (std::string(c.want).ends_with("): ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
      EXPECT_GT(text.size(), c.want.size()) << "the parser's own text follows";
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  // A transport failure never reaches body decoding; its text gets a "network: " prefix.
  auto net = decode_hub_response(unexpected(dns::http_error{"Connection refused"}), "/p");
  ASSERT_FALSE(net);
  EXPECT_EQ(display_text(net.error()), "network: Connection refused");
}

TEST(HubClientSetup, RefusesPlainHttpBeyondThisMachine) {
  auto id = test_identity();
  // Accepted: https to any host, and plain http only to a literal loopback IPv4 or IPv6 address.
  for (const char* ok : {"https://hub.example", "http://127.0.0.1:9", "http://[::1]:9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(new_tracker_client(ok, id));
  }
  const std::string plain = "hub address must use https (plain http only on this machine): ";
  const std::string not_http = "hub address is not an http(s) URL: ";
  struct refused_case {
    const char* url;
    std::string want;
  };
  const std::vector<refused_case> refused = {
      {"http://hub.example", plain + "http://hub.example"},
      {"http://10.0.0.1/", plain + "http://10.0.0.1"},
      // A name, even "localhost", is resolved by the DNS-over-HTTPS server.
      {"http://localhost:9/", plain + "http://localhost:9"},
      {"ftp://hub.example", not_http + "ftp://hub.example"},
      {"hub.example", not_http + "hub.example"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto client = new_tracker_client(c.url, id);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), c.want);
  }
}

TEST(HubClientSetup, OpensWithTheStoredSessionToken) {
  ::setenv("CVN_DNS", "system", 1);
  auto id = test_identity();
  testkit::temp_dir dir;
  auto source = [&]() -> result<node_identity, std::string> { return id; };
  struct token_case {
    const char* name;
    std::optional<std::string> file;
    bool has_token;
  };
  // The token file is read as a line: a trailing newline is dropped, while whitespace only or
  // bytes that are not UTF-8 give no token.
  for (const auto& c : std::vector<token_case>{{"missing", std::nullopt, false},
                                               {"with_line_end", std::string("tok-9\n"), true},
                                               {"blank", std::string(" \n"), false},
                                               {"not_utf8", std::string("tok\xff"), false}}) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so a case without a file does not see the previous case's token.
    std::filesystem::remove(dir / "session.token");
    if (c.file) std::ofstream(dir / "session.token", std::ios::binary) << *c.file;
    // The client is still built when the token is missing or unusable; only has_session_token
    // tells the cases apart.
    auto client = open_hub_client("http://127.0.0.1:9", dir.path(), source);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->has_session_token(), c.has_token);
  }
  // An identity source that fails makes open_hub_client fail with the source's own text,
  // unchanged.
  auto failing = [&]() -> result<node_identity, std::string> { return unexpected(std::string("no identity")); };
  auto none = open_hub_client("http://127.0.0.1:9", dir.path(), failing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no identity");
}

}  // namespace
}  // namespace cvn::tracker_api
