#pragma once
// Choosing the node's engine client: the engine the node started wins; else
// an engine server someone else runs on this machine (named by
// CVN_LLAMACPP_URL and CVN_LLAMACPP_TOKEN, whose presence and loopback
// address the node checks before calling); else none. Builds a client, makes
// no request.

#include <memory>
#include <optional>
#include <string>

#include "cvn/runtime/engine_supervisor.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/llama_cpp_client.hpp"

namespace cvn::runtime {

struct external_engine {
  std::string url;    // used as given
  std::string token;  // may be empty
};

// The settings for an external engine: its address and token, no pins, no
// vocabulary, 60 s.
sidecar_client_config external_sidecar_settings(const external_engine& engine);

// Null when neither engine is given. A client that cannot be built gives the
// client's error (the node shows its display text).
runtime_result<std::shared_ptr<inference_runtime>> select_engine_runtime(
    const std::optional<supervised_engine>& supervised, const std::optional<external_engine>& external);

}  // namespace cvn::runtime
