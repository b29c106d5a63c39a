#pragma once

#include <cstdint>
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

// The engine's worker threads in tests, in its server and in-process alike.
// One: the workers wait for each other at every step of a token by spinning,
// so on a busy machine a second worker that is not scheduled holds up the one
// that is, and a token can take seconds. One worker never waits on another.
inline constexpr std::uint32_t tiny_model_threads = 1;

}  // namespace cvn::testkit
