#pragma once

#include <filesystem>

namespace cvn::testkit {

// The engine folder of this build (llama-server, its libraries, engine.json).
std::filesystem::path engine_dir();

// The engine server program inside engine_dir().
std::filesystem::path engine_server_path();

// The generated tiny model: llama architecture, random weights, a byte-level
// BPE tokenizer; about 17 MB.
std::filesystem::path tiny_model_path();

}  // namespace cvn::testkit
