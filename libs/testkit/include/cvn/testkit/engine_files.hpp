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

// A second tiny model of another family: the tokenizer of another vocabulary
// (GPT-2's), the same shape, and a sentence of its own ("Hi from the other
// tiny model: ..."), so a reply tells which model wrote it; about 28 MB.
std::filesystem::path tiny_other_model_path();

}  // namespace cvn::testkit
