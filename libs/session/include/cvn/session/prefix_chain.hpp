#pragma once
// The prefix hash chain: how both peers of a session agree, after every
// round, on the tokens committed so far without sending them again. The
// empty prefix hashes to the SHA-256 of no bytes; each round extends the
// chain with SHA-256(parent hash bytes || each accepted token as 4 bytes
// little-endian). Hashes travel as 64 lowercase hex digits.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/session/round_records.hpp"
#include "cvn/types/result.hpp"
#include "cvn/types/session_records.hpp"

namespace cvn::session {

inline constexpr std::string_view empty_prefix_hash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A round's accepted tokens: the window's first `accepted_prefix_len`
// tokens, then the correction when there is one. A length beyond the
// window takes the whole window (the rule books refuse such a result
// before they get here).
std::vector<std::uint32_t> accepted_tokens(std::span<const std::uint32_t> window, std::uint32_t accepted_prefix_len,
                                           std::optional<std::uint32_t> correction);

// The hash after `tokens` are committed on top of `parent`. Fails, changing
// nothing, when the parent is not 64 lowercase hex digits; the error
// carries the parent text (session_error_text shows it).
result<std::string, session_record_error> next_prefix_hash(std::string_view parent,
                                                           std::span<const std::uint32_t> tokens);

// True when the commit carries exactly the round's accepted tokens (same
// count, same order) and the result's new prefix hash.
bool commit_matches_result(const wire_prefix_commit& commit, std::span<const std::uint32_t> window,
                           const verify_drafts_result& result);

}  // namespace cvn::session
