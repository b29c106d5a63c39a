// The page's command arguments as the commands check them before acting:
// the first byte picks the check, the rest is the argument. A catalog
// request (JSON) is kept only when every member keeps its rule; the approval
// page address only under the hub's "/verify"; the hub address only with
// an http(s) scheme and no trailing "/"; the model hub search query and
// repository id within their bounds. No crash, and nothing accepted breaks
// the rule it was accepted by.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/desktop/core/model_hub_answers.hpp"
#include "cvn/desktop/core/page_arguments.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/text.hpp"

namespace {

constexpr std::string_view hub = "https://hub.example.net";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::desktop;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto payload = cvn::parse_json(text);
      if (!payload) return 0;
      if (auto r = read_model_request(*payload)) {
        check(valid_hf_repo_id(r->hf_repo) && r->hf_revision.size() == 40 && is_hex_text(r->hf_revision));
        check(r->artifact_sha256.size() == 64 && is_hex_text(r->artifact_sha256));
        check(r->artifact_bytes >= 1 && r->quant_bits >= 1 && r->quant_bits <= 8);
        check(!r->artifact_path.empty() && r->artifact_path.find('\0') == std::string::npos);
      }
      break;
    }
    case 1: {
      auto url = approval_page_url(text, hub);
      if (url) {
        check(url->starts_with(std::string(hub) + std::string(approval_path)));
      } else {
        check(display_text(url.error()).starts_with(refused_approval_prefix));
      }
      break;
    }
    case 2: {
      auto url = normalize_tracker_url(text);
      if (url) {
        check((url->starts_with("http://") || url->starts_with("https://")) &&
              !url->ends_with('/'));
      } else {
        check(display_text(url.error()) == tracker_scheme_text);
      }
      break;
    }
    case 3: {
      auto query = checked_search_query(text);
      if (query) check(cvn::char_count(*query) >= 1 && cvn::char_count(*query) <= search_query_max_chars);
      break;
    }
    default:
      if (valid_hf_repo_id(text)) {
        const auto slash = text.find('/');
        check(slash != std::string_view::npos && text.find('/', slash + 1) == std::string_view::npos);
        check(text.substr(0, slash) != ".." && text.substr(slash + 1) != ".." && text.find('\0') == std::string_view::npos);
      }
      break;
  }
  return 0;
}
