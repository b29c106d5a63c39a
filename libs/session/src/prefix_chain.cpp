/*
 * Derives the tokens a verify result accepts and chains prefix hashes over them. Each new hash is
 * SHA-256 over the 32 bytes of the parent hash followed by the tokens' bytes as written by
 * append_tokens_le. commit_matches_result uses both to check a commit against a stored result.
 */
#include "cvn/session/prefix_chain.hpp"

#include <algorithm>

#include "cvn/session/protocol.hpp"
#include "cvn/types/digest.hpp"
#include "token_bytes.hpp"

namespace cvn::session {

// The accepted length is clamped to the window before the correction is appended. For example,
// window [5,6,7] with length 2 and correction 9 gives [5,6,9], and length 5 with no correction
// gives [5,6,7].
std::vector<std::uint32_t> accepted_tokens(std::span<const std::uint32_t> window, std::uint32_t accepted_prefix_len,
                                           std::optional<std::uint32_t> correction) {
  const std::size_t n = std::min<std::size_t>(accepted_prefix_len, window.size());
  std::vector<std::uint32_t> out;
  out.reserve(n + 1);
  out.assign(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
  if (correction) out.push_back(*correction);
  return out;
}

// A parent that fails is_hash_hex is refused with its own text in the error, before any hashing.
result<std::string, session_record_error> next_prefix_hash(std::string_view parent,
                                                           std::span<const std::uint32_t> tokens) {
  if (!is_hash_hex(parent)) {
    return unexpected(session_record_error{session_record_errc::prefix_hash_not_hex, std::string(parent)});
  }
  // Checked above: 64 hex digits always decode to the 32 parent bytes.
  std::vector<std::uint8_t> bytes = from_hex(parent).value();
  detail::append_tokens_le(bytes, tokens);
  return sha256_hex(bytes);
}

// An overlong length is refused here rather than left to the clamp in accepted_tokens, so it never
// matches. The hash is taken from the result, not recomputed.
bool commit_matches_result(const wire_prefix_commit& commit, std::span<const std::uint32_t> window,
                           const verify_drafts_result& result) {
  if (result.accepted_prefix_len > window.size()) return false;
  const auto accepted = accepted_tokens(window, result.accepted_prefix_len, result.correction);
  return commit.accepted_token_ids == accepted && commit.new_prefix_hash == result.new_prefix_hash;
}

}  // namespace cvn::session
