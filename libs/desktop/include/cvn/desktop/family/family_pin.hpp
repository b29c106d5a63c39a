#pragma once
// The family pin file, family-prompt-tokens.txt in the data directory: the
// token ids of the fixed session prompt that both peers of a family-verified
// session prefill their verify engines with, and the hash peers compare.
//
// The file holds the ids in order as unsigned decimal numbers (no sign, no
// leading zeros) with one space between two, ending with one line feed; an
// empty list is a file of one line feed. It is replaced whole, so a failed
// write leaves the previous file as it was.
//
// The hash is the lowercase hex SHA-256 of the ids laid out as four bytes
// each, least significant byte first, in list order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view family_pin_file_name = "family-prompt-tokens.txt";

// The file's content for these ids.
std::string family_pin_text(std::span<const std::uint32_t> ids);

// Replaces the file at `path` with the ids; the failure is the system's
// error code (io_error_text gives its text). Blocking.
result<void, std::error_code> write_family_pin_file(const std::filesystem::path& path,
                                                std::span<const std::uint32_t> ids);

// 64 lowercase hex digits.
std::string family_pin_hash(std::span<const std::uint32_t> ids);

// The ids of a pin file's text: one or more decimal ids (an optional single
// leading "+", leading zeros allowed, at most 4294967295) separated and
// optionally surrounded by runs of Unicode white space. Nothing when the text
// holds no id or anything else.
std::optional<std::vector<std::uint32_t>> parse_family_pin_text(std::string_view text);

}  // namespace cvn::desktop
