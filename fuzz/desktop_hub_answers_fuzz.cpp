// What the desktop reads of answers from the hub and from the model hub:
// the census statistics body, the answer to a job receipt upload, and the
// model hub's search hits, pinned revision and the quantisation named in a
// file path. No crash; every hit names a valid repository, a pinned
// revision is 40 hex digits, and a quantisation found is one the path holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/desktop/core/hub_answers.hpp"
#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/types/json_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_stats_body(text);
  if (auto quant = find_quant_token(text)) {
    check(quant->bits >= 2 && quant->bits <= 8 && lower(text).find(quant->method) != std::string::npos);
  }
  auto answer = cvn::parse_json(text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
  if (!answer) return 0;
  const auto said = read_receipt_upload_answer(*answer);
  check(!said.grants.empty());
  const auto hits = search_hits(*answer);
  check(hits.is_array());
  for (const auto& hit : hits) check(valid_hf_repo_id(hit.at("repo").get<std::string>()));
  if (auto sha = pinned_revision(*answer)) check(sha->size() == 40 && is_hex_text(*sha));
  return 0;
}
