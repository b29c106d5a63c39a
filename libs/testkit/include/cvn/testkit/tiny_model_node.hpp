#pragma once
// The engine set-up the tests and benchmarks share: a node that hosts the
// tiny test model on the cached engine server with two threads. Header only;
// its users link the node library.

#include <filesystem>
#include <string>

#include "cvn/node/node.hpp"
#include "cvn/testkit/engine_files.hpp"

namespace cvn::testkit {

inline node::node_config tiny_model_node_config(std::filesystem::path data_dir, std::string profile_id) {
  node::node_config c;
  c.data_dir = std::move(data_dir);
  c.profile_id = std::move(profile_id);
  c.engine_binary = engine_server_path();
  c.engine_model = tiny_model_path();
  c.threads = 2;
  return c;
}

}  // namespace cvn::testkit
