/*
 * Checks that display_text renders each node_error kind as a prefix naming its kind followed by
 * its detail, and that node_error_from_display maps arbitrary text to the sidecar-misconfigured
 * kind.
 */
#include "cvn/node/node_error.hpp"

#include <gtest/gtest.h>

namespace cvn::node {
namespace {

TEST(NodeError, DisplaysEachKindWithItsText) {
  // The store error is built by hand so the expected text can show the store's own display nested
  // after the "store error: " prefix.
  store::store_error se;
  se.code = store::errc::sqlite;
  se.message = "unable to open database file";
  struct text_case {
    const char* name;
    node_error error;
    std::string want;
  };
  // The sidecar and from_display rows end with the same hint about both environment variables, so
  // text from node_error_from_display displays exactly like a sidecar misconfiguration; the engine
  // row shows the timeout in milliseconds.
  const std::vector<text_case> cases = {
      {"io_platform", io_error(std::make_error_code(std::errc::permission_denied)),
       "io error: Permission denied"},
      {"io_message", io_error("/d/identity.seed has 3 bytes"), "io error: /d/identity.seed has 3 bytes"},
      {"store", store_failure(se), "store error: sqlite error: unable to open database file"},
      {"cloud", cloud_executor_error("cloud and engine_binary are mutually exclusive"),
       "cloud executor error: cloud and engine_binary are mutually exclusive"},
      {"mock", mock_runtime_unavailable(),
       "mock runtime requested but not compiled in: rebuild with --features node-selftest (TEST-ONLY, "
       "ADR-019); production nodes never enable it"},
      {"sidecar", sidecar_misconfigured("engine_binary and engine_model must be set together"),
       "llama.cpp sidecar misconfigured: engine_binary and engine_model must be set together "
       "\xe2\x80\x94 set both CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN or neither"},
      {"from_display", node_error_from_display("http transport failure: client build failed: x"),
       "llama.cpp sidecar misconfigured: http transport failure: client build failed: x "
       "\xe2\x80\x94 set both CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN or neither"},
      {"not_loopback", sidecar_url_not_loopback("http://10.0.0.1"),
       "llama.cpp sidecar base URL must be loopback (127.0.0.1), got: http://10.0.0.1"},
      {"engine", engine_error({runtime::engine_start_errc::health_timeout, {}, 30000}),
       "engine error: engine health: server did not become ready within 30000 ms"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the assertion output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.want);
  }
  // Checks the code as well as the text, even for a one-character input.
  EXPECT_EQ(node_error_from_display("x").code, errc::sidecar_misconfigured);
}

}  // namespace
}  // namespace cvn::node
