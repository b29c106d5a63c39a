#pragma once
// The failure of every engine operation: a kind plus the fields its display
// text needs. The text is made only by display_text(), at the edge where an
// engine failure leaves the runtime (executor errors, telemetry fields).

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn::runtime {

// Kinds in their fixed order; the number is the kind's ordinal.
enum class errc {
  unsupported = 0,     // text: the capability
  http,                // text: the transport's description
  timeout,             // number: milliseconds since the request started
  api,                 // status, code, text (the first 300 characters of the body)
  malformed_response,  // text
  invalid_profile,     // text: the refused profile id
  token_out_of_range,  // number: the token id
  cancelled,           // number: the engine task id
  not_loaded,          // number: the handle
  invalid_descriptor,  // text
};

// The template of each kind's display text; "{}" marks where fields go.
constexpr std::string_view display_text(errc e) noexcept {
  switch (e) {
    case errc::unsupported: return "runtime capability not supported: {}";
    case errc::http: return "http transport failure: {}";
    case errc::timeout: return "operation timed out after {} ms";
    case errc::api: return "runtime api error {} {}: {}";
    case errc::malformed_response: return "malformed runtime response: {}";
    case errc::invalid_profile: return "invalid profile id: {}";
    case errc::token_out_of_range: return "token id {} outside runtime vocabulary";
    case errc::cancelled: return "task {} was cancelled";
    case errc::not_loaded: return "handle {} is not loaded";
    case errc::invalid_descriptor: return "invalid runtime descriptor: {}";
  }
  return "unknown error";
}

// A task of the engine server. Displays as "task-" and the number.
struct task_id {
  std::uint64_t value = 0;
  friend bool operator==(task_id, task_id) = default;
};
std::string display_text(task_id id);

// One engine failure. Owns its texts; moved to the caller, never shared.
struct runtime_error {
  errc kind = errc::http;
  std::string text;          // unsupported, http, malformed_response, invalid_profile, invalid_descriptor; api: message
  std::uint64_t number = 0;  // timeout: ms; token_out_of_range: id; cancelled: task; not_loaded: handle
  std::uint16_t status = 0;  // api
  std::string code;          // api

  static runtime_error unsupported(std::string what) { return with_text(errc::unsupported, std::move(what)); }
  static runtime_error http(std::string what) { return with_text(errc::http, std::move(what)); }
  static runtime_error timeout(std::uint64_t after_ms) { return with_number(errc::timeout, after_ms); }
  static runtime_error api(std::uint16_t status, std::string code, std::string message) {
    runtime_error e = with_text(errc::api, std::move(message));
    e.status = status;
    e.code = std::move(code);
    return e;
  }
  static runtime_error malformed(std::string what) {
    return with_text(errc::malformed_response, std::move(what));
  }
  static runtime_error invalid_profile(std::string id) {
    return with_text(errc::invalid_profile, std::move(id));
  }
  static runtime_error token_out_of_range(std::uint32_t id) {
    return with_number(errc::token_out_of_range, id);
  }
  static runtime_error cancelled(task_id id) { return with_number(errc::cancelled, id.value); }
  static runtime_error not_loaded(std::uint64_t handle) { return with_number(errc::not_loaded, handle); }
  static runtime_error invalid_descriptor(std::string what) {
    return with_text(errc::invalid_descriptor, std::move(what));
  }

  friend bool operator==(const runtime_error&, const runtime_error&) = default;

 private:
  static runtime_error with_text(errc k, std::string t) {
    runtime_error e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
  static runtime_error with_number(errc k, std::uint64_t n) {
    runtime_error e;
    e.kind = k;
    e.number = n;
    return e;
  }
};

// The display text: the kind's template with its fields filled in.
std::string display_text(const runtime_error& e);

}  // namespace cvn::runtime
