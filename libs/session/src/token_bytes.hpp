#pragma once
// Token ids as the session's digests take them: each as 4 bytes, least
// significant first, with nothing between them. Gathered into one buffer so
// a digest is one call, not one per token.

#include <cstdint>
#include <span>
#include <vector>

namespace cvn::session::detail {

inline void append_tokens_le(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> tokens) {
  out.reserve(out.size() + 4 * tokens.size());
  for (auto t : tokens) {
    out.push_back(static_cast<std::uint8_t>(t));
    out.push_back(static_cast<std::uint8_t>(t >> 8));
    out.push_back(static_cast<std::uint8_t>(t >> 16));
    out.push_back(static_cast<std::uint8_t>(t >> 24));
  }
}

}  // namespace cvn::session::detail
