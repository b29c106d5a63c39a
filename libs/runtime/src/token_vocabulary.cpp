/*
 * Loads a GGUF model's tokenizer vocabulary for shared read-only use. A metadata read failure is
 * prefixed with the model path, and a model without the token array is refused.
 */
#include "cvn/runtime/token_vocabulary.hpp"

namespace cvn::runtime {

cvn::result<std::shared_ptr<const token_vocabulary>, std::string> read_token_vocabulary(
    const std::filesystem::path& model) {
  auto md = cvn::read_gguf_metadata(model);
  if (!md) return unexpected(model.string() + ": " + display_text(md.error()));
  auto vocab = cvn::build_gguf_vocabulary(*md);
  if (!vocab) return unexpected(std::string("GGUF has no tokenizer.ggml.tokens array"));
  return std::shared_ptr<const token_vocabulary>(std::make_shared<token_vocabulary>(std::move(*vocab)));
}

}  // namespace cvn::runtime
