// Feeds arbitrary frame documents to the strict readers of the window
// proposal and the result. Whatever they accept must write back to a value
// that reads as the same record and has a signing text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cvn/session/round_records.hpp"
#include "cvn/session/signing.hpp"
#include "cvn/types/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = cvn::parse_json(text, cvn::json_reader::default_max_depth, cvn::json_duplicates::keep_last);
  if (!v) return 0;
  if (auto p = read_draft_window(*v)) {
    auto again = read_draft_window(draft_window_value(*p));
    if (!again || !(*again == *p)) std::abort();
    if (!verify_drafts_signing_text(*p)) std::abort();
  } else if (describe(p.error()).empty()) {
    std::abort();
  }
  if (auto r = read_verify_result(*v)) {
    auto again = read_verify_result(verify_result_value(*r));
    if (!again || !(*again == *r)) std::abort();
    if (!verify_drafts_result_signing_text(*r)) std::abort();
  }
  (void)match_draft_window_field(*v);
  (void)classify_window_reply(*v);
  return 0;
}
