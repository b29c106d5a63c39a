/*
 * Builds the one-line messages for HTTP failures. failure_kind maps an http_error's failure cause
 * to a display kind. http_failure_text prints that kind's display_text with an optional " for url
 * (...)" suffix. http_status_failure_text does the same for an error status, adding the number
 * and, when reason_phrase knows the code, its phrase.
 */
#include "cvn/dns/http_failure_text.hpp"

namespace cvn::dns {
namespace {

// The registered reason phrases of the error statuses (RFC 9110 and the
// RFCs that add 428, 429, 431, 451 and 511); other codes have none.
std::string_view reason_phrase(int status) noexcept {
  // Any code not listed, including every 1xx to 3xx code, gives an empty view; status_with_reason
  // reads that as "no phrase".
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace

http_failure_kind failure_kind(const http_error& e) noexcept {
  switch (e.failure) {
    case http_failure::builder: return http_failure_kind::builder;
    case http_failure::redirect: return http_failure_kind::redirect;
    case http_failure::decode: return http_failure_kind::decode;
    // These three causes split on after_head. Once the response head has arrived the failure
    // counts as a body failure; before that it counts as a send failure.
    case http_failure::transport:
    case http_failure::timeout:
    case http_failure::connect: return e.after_head ? http_failure_kind::body : http_failure_kind::send;
  }
  // Reached only when e.failure holds a value outside the listed enumerators, which is then
  // reported as a send failure.
  return http_failure_kind::send;
}

std::string status_with_reason(int status) {
  // For example, 503 gives "(503 Service Unavailable)", while 499 has no phrase and gives just
  // "(499)".
  std::string out = "(" + std::to_string(status);
  if (const auto phrase = reason_phrase(status); !phrase.empty()) out.append(" ").append(phrase);
  return out + ")";
}

std::string http_failure_text(http_failure_kind kind, std::string_view url) {
  std::string out(display_text(kind));
  // An empty url adds nothing, so the text is the kind's display text alone.
  if (!url.empty()) out.append(" for url (").append(url).append(")");
  return out;
}

std::string http_failure_text(const http_error& e, std::string_view url) {
  return http_failure_text(failure_kind(e), url);
}

std::string http_status_failure_text(int status, std::string_view url) {
  // Every status below 500 counts as a client status and the rest as server statuses. For example,
  // 404 with url "u" gives the client text followed by " (404 Not Found) for url (u)".
  std::string out(display_text(status < 500 ? http_failure_kind::client_status : http_failure_kind::server_status));
  out.append(" ").append(status_with_reason(status));
  if (!url.empty()) out.append(" for url (").append(url).append(")");
  return out;
}

}  // namespace cvn::dns
