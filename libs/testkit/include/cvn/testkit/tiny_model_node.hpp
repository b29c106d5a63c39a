#pragma once
// The engine set-up the tests and benchmarks share: a node that hosts the
// tiny test model on the cached engine server, and the in-process engine on
// the same model. Header only; its users link the node library.

#include <cstdint>
#include <filesystem>
#include <string>

#include "cvn/node/node.hpp"
#include "cvn/runtime/capi_adapter.hpp"
#include "cvn/testkit/engine_files.hpp"
#include "cvn/types/result.hpp"

namespace cvn::testkit {

inline node::node_config tiny_model_node_config(std::filesystem::path data_dir, std::string profile_id) {
  node::node_config c;
  c.data_dir = std::move(data_dir);
  c.profile_id = std::move(profile_id);
  c.engine_binary = engine_server_path();
  c.engine_model = tiny_model_path();
  c.threads = tiny_model_threads;
  return c;
}

// The in-process engine on the tiny model, verifying windows of at most
// `batch_window_max` tokens. No warm-up: every session opens a context of its
// own, and warming each one up only costs time here.
inline runtime::capi_config tiny_model_engine_config(std::uint32_t batch_window_max) {
  runtime::capi_config c;
  c.bundle_dir = engine_dir();
  c.model_path = tiny_model_path();
  c.n_ctx = 512;
  c.batch_window_max = batch_window_max;
  c.n_threads = tiny_model_threads;
  c.warmup_on_load = false;
  return c;
}

// The engine bundle's check as the tests stand it in: every bundle passes,
// with the digest "test".
inline result<std::string, std::string> accept_test_bundle(const std::filesystem::path&) {
  return std::string("test");
}

}  // namespace cvn::testkit
