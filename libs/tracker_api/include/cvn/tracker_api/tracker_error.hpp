#pragma once
// How a hub call fails. Callers rely on the kind (the membership loop drops
// its session on api 401/403, the enrollment poll waits on code "pending")
// and show the display text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cvn::tracker_api {

enum class tracker_errc {
  network = 1,       // no whole answer: name, connection, TLS, time limit
  http,              // an error status without the hub's error object
  api,               // an error status with the hub's error object
  invalid_response,  // an answer that is not one JSON value, or a signing failure
};

struct tracker_error {
  tracker_errc kind = tracker_errc::network;
  std::string text;            // network and invalid_response
  std::uint16_t status = 0;    // http and api
  std::string code;            // api
  std::string message;         // api
  bool retryable = false;      // api

  static tracker_error network(std::string text) {
    tracker_error e;
    e.text = std::move(text);
    return e;
  }
  static tracker_error invalid_response(std::string text) {
    tracker_error e;
    e.kind = tracker_errc::invalid_response;
    e.text = std::move(text);
    return e;
  }
  static tracker_error http(std::uint16_t status) {
    tracker_error e;
    e.kind = tracker_errc::http;
    e.status = status;
    return e;
  }
  static tracker_error api(std::uint16_t status, std::string code, std::string message, bool retryable) {
    tracker_error e;
    e.kind = tracker_errc::api;
    e.status = status;
    e.code = std::move(code);
    e.message = std::move(message);
    e.retryable = retryable;
    return e;
  }
};

// "network: …", "http 404", "api 409 pending: wait (retryable=true)",
// "invalid response: …".
std::string display_text(const tracker_error& e);

}  // namespace cvn::tracker_api
