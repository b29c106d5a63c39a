#pragma once
// What one chat request may ask of this node, the same whether it comes
// through the loopback API or from a peer: the prompt's size (the bytes of
// the prompt as the engine is sent it, roles and framing of every turn
// included, since they cost the engine as much as content), the range of its
// deadline and the most tokens it may generate.

#include <cstddef>
#include <cstdint>

namespace cvn {

inline constexpr std::size_t max_prompt_bytes = 32768;
inline constexpr std::uint32_t min_deadline_ms = 1000;
inline constexpr std::uint32_t max_deadline_ms = 120000;
inline constexpr std::uint32_t max_generated_tokens = 2048;

}  // namespace cvn
