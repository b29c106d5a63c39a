// The model hub's file tree answer as the model library reads it (the same
// reader, later duplicate members winning) into the GGUF files the page can
// pick from. No crash, and every file kept is a ".gguf" path that names its
// quantisation, with a 64-byte LFS oid, at most one per tree entry, smallest
// first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/types/json_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  cvn::json_reader reader(std::string_view(reinterpret_cast<const char*>(data), size),
                          cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
  auto tree = reader.read_value();
  if (!tree || !reader.finish()) return 0;
  const auto files = gguf_files(*tree);
  check(files.size() <= (tree->is_structured() ? tree->size() : 1));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const gguf_file& f = files[i];
    check(f.path.ends_with(".gguf") && f.path.size() >= 5);
    check(f.sha256.size() == 64);
    check(find_quant_token(f.path) == f.quant);
    check(f.quant.bits >= 2 && f.quant.bits <= 8);
    if (i > 0) check(files[i - 1].bytes <= f.bytes);
  }
  return 0;
}
