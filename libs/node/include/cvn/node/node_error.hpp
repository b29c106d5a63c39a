#pragma once
// Why the node could not start (or load its identity). Never sent on the
// wire: it ends as the text of a hosting command's failure, shown unchanged.

#include <string>
#include <string_view>
#include <system_error>

#include "cvn/runtime/engine_start_error.hpp"
#include "cvn/store/store_error.hpp"

namespace cvn::node {

enum class errc {
  io = 1,                    // a platform input/output error, or an identity file message
  store,                     // the state store could not be opened, migrated or written
  cloud_executor,            // an invalid cloud executor configuration
  mock_runtime_unavailable,  // the configuration asks for the test-only mock runtime
  sidecar_misconfigured,     // CVN_LLAMACPP_URL / CVN_LLAMACPP_TOKEN, or the engine client
  sidecar_url_not_loopback,  // CVN_LLAMACPP_URL names something other than this machine
  engine,                    // the supervised engine could not be started
};

// The kind plus what it carries:
// - io: `io` (the platform error) or, when `detail` is not empty, `detail`
//   as the whole error text;
// - store: `store`;
// - cloud_executor and sidecar_misconfigured: `detail`;
// - sidecar_url_not_loopback: `detail`, the URL as given;
// - engine: `engine`, the engine start's error.
struct node_error {
  errc code = errc::io;
  std::error_code io;
  std::string detail;
  store::store_error store;
  runtime::engine_start_error engine;
};

node_error io_error(std::error_code ec);
node_error io_error(std::string message);
node_error store_failure(store::store_error e);
node_error cloud_executor_error(std::string text);
node_error mock_runtime_unavailable();
node_error sidecar_misconfigured(std::string detail);
node_error sidecar_url_not_loopback(std::string url);
node_error engine_error(runtime::engine_start_error e);

// A sidecar_misconfigured error whose detail is the display text of the
// engine runtime's error (the engine client could not be built).
node_error node_error_from_display(std::string_view runtime_error_text);

// The text shown to the user, e.g. "store error: sqlite error: …".
std::string display_text(const node_error& e);

}  // namespace cvn::node
