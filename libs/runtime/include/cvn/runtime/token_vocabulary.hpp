#pragma once
// The served model's vocabulary as the engine client uses it: the token
// bytes (in the raw form the server reports in a logprob entry's `bytes`) to
// the token id, and the end-of-generation id. Built once from the model's
// GGUF metadata when the engine starts, then shared read-only by the client
// and every stream.

#include <filesystem>
#include <memory>
#include <string>

#include "cvn/types/gguf_vocabulary.hpp"
#include "cvn/types/result.hpp"

namespace cvn::runtime {

using token_vocabulary = cvn::gguf_vocabulary;

// Reads the model's vocabulary: "{path}: {GGUF error}" when the metadata
// cannot be read, "GGUF has no tokenizer.ggml.tokens array" without one.
// Blocks for the header read.
cvn::result<std::shared_ptr<const token_vocabulary>, std::string> read_token_vocabulary(
    const std::filesystem::path& model);

}  // namespace cvn::runtime
