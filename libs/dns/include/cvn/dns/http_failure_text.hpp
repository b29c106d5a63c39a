#pragma once
// The one-line descriptions of failed HTTP exchanges that commands show the
// user: the failure's kind, for a status failure the status with its
// reason phrase, and the request's address:
//
//   error sending request for url (https://host/path)
//   HTTP status client error (404 Not Found) for url (https://host/path)
//
// The transport's own cause (curl's message) is not part of the text: the
// kind and the address are what the user can act on, and the wording stays
// the same whatever the transport says. Pure functions.

#include <string>
#include <string_view>

#include "cvn/dns/http_client.hpp"

namespace cvn::dns {

enum class http_failure_kind {
  builder,         // the request could not be built (a URL the client cannot use)
  send,            // name resolution, connection, TLS or the time limit before an answer
  redirect,        // a redirect that could not be followed
  client_status,   // an answer with status 400 to 499
  server_status,   // an answer with status 500 to 599
  body,            // the answer's body broke off or its reading failed
  decode,          // the answer's body is not what the caller can read (not JSON)
};

constexpr std::string_view display_text(http_failure_kind k) noexcept {
  switch (k) {
    case http_failure_kind::builder: return "builder error";
    case http_failure_kind::send: return "error sending request";
    case http_failure_kind::redirect: return "error following redirect";
    case http_failure_kind::client_status: return "HTTP status client error";
    case http_failure_kind::server_status: return "HTTP status server error";
    case http_failure_kind::body: return "request or response body error";
    case http_failure_kind::decode: return "error decoding response body";
  }
  return "unknown error";
}

// The kind of a request that produced no whole answer: a failure after the
// answer's head counts as a body failure, unless it is a decoding one.
http_failure_kind failure_kind(const http_error& e) noexcept;

// An error status with its registered reason phrase in parentheses, "(404
// Not Found)", or the status alone, "(599)", when it has none.
std::string status_with_reason(int status);

// The kind, then " for url (" + `url` + ")" when `url` is not empty.
std::string http_failure_text(http_failure_kind kind, std::string_view url);
std::string http_failure_text(const http_error& e, std::string_view url);
// A 400-599 answer: "HTTP status client error (404 Not Found) for url (…)".
std::string http_status_failure_text(int status, std::string_view url);

}  // namespace cvn::dns
