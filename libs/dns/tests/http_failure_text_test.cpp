/*
 * Tests the wording produced for failed HTTP exchanges. Two table-driven tests pin the exact text
 * for each failure kind and for 4xx and 5xx statuses. A third test produces real failures with a
 * short-timeout client and checks how failure_kind classifies each one. The first test's cases all
 * share one URL, so any difference in the expected text comes from the kind alone.
 */
#include "cvn/dns/http_failure_text.hpp"

#include <gtest/gtest.h>

#include "cvn/testkit/ports.hpp"
#include "cvn/testkit/scripted_http_server.hpp"

namespace cvn::dns {
namespace {

// The third member of an http_error set to true moves a timeout or transport failure from the
// sending text to the body text. For example, timeout_before_head and timeout_in_body differ only
// in that flag.
TEST(HttpFailureText, NamesTheKindAndTheAddress) {
  struct text_case {
    const char* name;
    http_error error;
    std::string want;
  };
  const std::string url = "https://models.example/api/models?search=a";
  const std::vector<text_case> cases = {
      {"connect", {"Could not resolve host", http_failure::connect}, "error sending request for url (" + url + ")"},
      {"timeout_before_head", {"timed out", http_failure::timeout}, "error sending request for url (" + url + ")"},
      {"timeout_in_body", {"timed out", http_failure::timeout, true},
       "request or response body error for url (" + url + ")"},
      {"cut_body", {"transfer closed", http_failure::transport, true},
       "request or response body error for url (" + url + ")"},
      {"decode", {"bad encoding", http_failure::decode, true}, "error decoding response body for url (" + url + ")"},
      {"builder", {"bad URL", http_failure::builder}, "builder error for url (" + url + ")"},
      {"redirect", {"too many redirects", http_failure::redirect}, "error following redirect for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case name, so a mismatch in the loop names the row that broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_failure_text(c.error, url), c.want);
  }
  // With an empty URL, the " for url (...)" suffix is left out entirely rather than written with
  // empty parentheses.
  EXPECT_EQ(http_failure_text(http_failure_kind::decode, ""), "error decoding response body");
}

TEST(HttpFailureText, StatusFailuresCarryTheReasonPhrase) {
  struct status_case {
    int status;
    std::string want;
  };
  // Statuses from 400 to 499 read "client error" and statuses from 500 to 599 read "server error".
  // A status with no known reason phrase, such as 499 or 599, keeps only the bare number inside
  // the parentheses.
  const std::vector<status_case> cases = {
      {400, "HTTP status client error (400 Bad Request) for url (u)"},
      {404, "HTTP status client error (404 Not Found) for url (u)"},
      {429, "HTTP status client error (429 Too Many Requests) for url (u)"},
      {499, "HTTP status client error (499) for url (u)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (u)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (u)"},
      {599, "HTTP status server error (599) for url (u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http_status_failure_text(c.status, "u"), c.want);
  }
}

// The kinds as the client reports real exchanges.
TEST(HttpFailureText, ClassifiesWhatTheClientReports) {
  // The 300 ms timeout keeps the refused-connection case below from stalling the test.
  auto client = http_client::builder().timeout(std::chrono::milliseconds(300)).build();
  // Builds the URL from a port taken from free_tcp_port with nothing listening on it, so the
  // connection attempt is expected to fail at the sending stage.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()) + "/";
  auto refused = client.send({"GET", closed, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_kind(refused.error()), http_failure_kind::send);

  // An ftp scheme is rejected before anything is sent, so it is classified as a builder failure.
  auto bad = client.send({"GET", "ftp://127.0.0.1/", {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(failure_kind(bad.error()), http_failure_kind::builder);

  // A body that stops the transfer after the head: a body failure.
  testkit::scripted_http_server server([](const testkit::recorded_request&) {
    testkit::scripted_reply r;
    // A 100000-byte body gives the chunk callback data to refuse after the head has already
    // arrived.
    r.body = std::string(100000, 'x');
    return r;
  });
  // The callback returns false on the first chunk it receives. That stops the transfer mid-body,
  // which failure_kind reports as a body failure.
  auto stopped = client.send({"GET", server.base_url() + "/", {}, {}}, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(failure_kind(stopped.error()), http_failure_kind::body);
}

}  // namespace
}  // namespace cvn::dns
