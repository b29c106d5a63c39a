#pragma once
// The client of llama.cpp's llama-server: the node's implementation of
// inference_runtime. Shared (std::shared_ptr); any number of operations and
// streams may run at once, each over its own loopback connection. Its
// configuration is read-only; the throughput record and the handle counter
// are its only mutable state.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/runtime/token_vocabulary.hpp"

namespace cvn::runtime {

struct supervised_engine;

struct sidecar_client_config {
  // "http://host:port[/prefix]"; trailing "/" are dropped before a path is added.
  std::string base_url;
  std::string bearer_token;
  // The pinned engine identity (version = tag, build hash), when known.
  std::optional<std::pair<std::string, std::string>> pinned;
  // The limit of every request, and the whole budget of decode_steps.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::shared_ptr<const token_vocabulary> vocabulary;
  // decode_step then asks the server not to reuse its prompt cache.
  bool disable_prompt_cache = false;
};

inline constexpr std::string_view unpinned_engine_version = "adapter-http-v1";

// Fails with http "client build failed: ..." when the base address cannot
// be used (not http, user info, bad port).
runtime_result<std::shared_ptr<inference_runtime>> new_sidecar_client(sidecar_client_config config);

// True for the engine server's refusal of a prompt longer than its context:
// status 400 with the error type "exceed_context_size_error", which the
// error's text (the start of the answer body) names.
bool exceeds_context(const runtime_error& e) noexcept;

// True for the engine server's report, inside a streamed answer, that the
// sequence found no room left in the context while it generated: the error
// event "Context size has been exceeded." of an engine whose sequences share
// one context (the node's own gives each admitted sequence the whole
// context and ends it with "length" at its end instead).
bool context_filled(const runtime_error& e) noexcept;

// The settings for the engine the node started: its address and token, the
// pins' tag and build hash, its vocabulary, 60 s.
sidecar_client_config sidecar_client_settings(const supervised_engine& engine);

}  // namespace cvn::runtime
