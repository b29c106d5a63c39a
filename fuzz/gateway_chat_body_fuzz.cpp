// The chat completions body reader and the clamps on any bytes: no crash, no
// leak, and every accepted body normalises or is refused by a rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cvn/gateway/chat_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto body = cvn::gateway::read_chat_completions_body(bytes);
  if (!body) {
    // Where reading stopped lies inside the body: a line it has, and no
    // more bytes of that line than it holds before its line feed.
    const auto& e = body.error();
    std::size_t start = 0;
    for (std::size_t line = 1; line < e.line; ++line) {
      start = bytes.find('\n', start);
      if (start == std::string_view::npos) __builtin_trap();
      ++start;
    }
    if (e.line < 1 || e.column > std::min(bytes.find('\n', start), size) - start) __builtin_trap();
    (void)e.text();
    return 0;
  }
  auto prepared = cvn::gateway::normalize_chat_request(std::move(*body), {{"m", 2048}}, "rid");
  if (prepared) {
    const auto& r = prepared->request;
    if (r.deadline_ms < 1000 || r.deadline_ms > 120000 || r.max_tokens < 1 || r.top_k < 1 || r.top_k > 200 ||
        !(r.temperature >= 0.0f && r.temperature <= 2.0f) || !(r.top_p > 0.0f && r.top_p <= 1.0f))
      __builtin_trap();
    (void)cvn::gateway::build_clamp_header(prepared->clamps);
  }
  return 0;
}
