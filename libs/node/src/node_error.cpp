/*
 * Builds node_error values and turns them back into text for operators. Each factory sets the code
 * plus the one payload field that code reads: detail text, an io error_code, a store error or an
 * engine start error. display_text switches on the code and formats only that field.
 */
#include "cvn/node/node_error.hpp"

namespace cvn::node {
namespace {

// Shared by the factories whose payload is plain text; the other payload fields stay
// default-constructed.
node_error with_detail(errc code, std::string detail) {
  node_error e;
  e.code = code;
  e.detail = std::move(detail);
  return e;
}

}  // namespace

node_error io_error(std::error_code ec) {
  node_error e;
  e.code = errc::io;
  e.io = ec;
  return e;
}

node_error io_error(std::string message) { return with_detail(errc::io, std::move(message)); }

node_error store_failure(store::store_error s) {
  node_error e;
  e.code = errc::store;
  e.store = std::move(s);
  return e;
}

node_error cloud_executor_error(std::string text) { return with_detail(errc::cloud_executor, std::move(text)); }
// The detail is empty because display_text prints fixed text for this code.
node_error mock_runtime_unavailable() { return with_detail(errc::mock_runtime_unavailable, {}); }
node_error sidecar_misconfigured(std::string detail) {
  return with_detail(errc::sidecar_misconfigured, std::move(detail));
}
node_error sidecar_url_not_loopback(std::string url) {
  return with_detail(errc::sidecar_url_not_loopback, std::move(url));
}
node_error engine_error(runtime::engine_start_error start) {
  node_error e;
  e.code = errc::engine;
  e.engine = std::move(start);
  return e;
}

// Any runtime error text is filed under sidecar_misconfigured, so it is shown with the sidecar
// hint appended.
node_error node_error_from_display(std::string_view runtime_error_text) {
  return sidecar_misconfigured(std::string(runtime_error_text));
}

std::string display_text(const node_error& e) {
  switch (e.code) {
    case errc::io:
      // io_error(std::string) fills detail, and io_error(error_code) leaves it empty, so which
      // factory was used decides the text.
      return "io error: " + (e.detail.empty() ? e.io.message() : e.detail);
    case errc::store:
      return "store error: " + store::display_text(e.store);
    case errc::cloud_executor:
      return "cloud executor error: " + e.detail;
    case errc::mock_runtime_unavailable:
      return "mock runtime requested but not compiled in: rebuild with --features node-selftest "
             "(TEST-ONLY, ADR-019); production nodes never enable it";
    case errc::sidecar_misconfigured:
      return "llama.cpp sidecar misconfigured: " + e.detail +
             " \u2014 set both CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN or neither";
    case errc::sidecar_url_not_loopback:
      return "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: " + e.detail;
    case errc::engine:
      return "engine error: " + runtime::display_text(e.engine);
  }
  // Reached only when code holds a value outside the listed enumerators.
  return "unknown node error";
}

}  // namespace cvn::node
