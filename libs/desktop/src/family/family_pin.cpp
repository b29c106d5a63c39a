/*
 * Turns a pin, a list of 32-bit ids, into text, a file and a hash, and parses that text back.
 * family_pin_text writes decimal ids split by single spaces and ending in a newline, and
 * write_family_pin_file stores that text whole. family_pin_hash works on the raw ids, not the
 * text. parse_family_pin_text splits on any Unicode white space and rejects the whole text if any
 * word is bad.
 */
#include "cvn/desktop/family/family_pin.hpp"

#include <limits>
#include <vector>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/types/digest.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

// One id: an optional single "+", then decimal digits, at most 2^32 - 1.
std::optional<std::uint32_t> parse_pin_id(std::string_view word) {
  // A lone "+" becomes empty and fails below; "++5" keeps "+5", which fails the digit check.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked per digit, so a long run of digits cannot wrap.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string family_pin_text(std::span<const std::uint32_t> ids) {
  std::string out;
  // Up to 10 digits for the largest id plus one separator each, and one byte for the newline.
  out.reserve(ids.size() * 11 + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  out += '\n';
  return out;
}

result<void, std::error_code> write_family_pin_file(const std::filesystem::path& path,
                                                    std::span<const std::uint32_t> ids) {
  // The ids are not secret; the file is readable like the model files.
  auto written = replace_file_whole(path, family_pin_text(ids), 0644);
  if (!written) return unexpected(written.error());
  return {};
}

std::string family_pin_hash(std::span<const std::uint32_t> ids) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 4);
  for (const std::uint32_t id : ids) {
    // Little-endian: id 1 gives bytes 01 00 00 00, so the hash does not depend on host byte order.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return sha256_hex(std::span<const std::uint8_t>(bytes));
}

std::optional<std::vector<std::uint32_t>> parse_family_pin_text(std::string_view text) {
  std::vector<std::uint32_t> ids;
  std::size_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  auto close_word = [&](std::size_t end) {
    auto id = parse_pin_id(text.substr(word_start, end - word_start));
    if (!id) return false;
    ids.push_back(*id);
    return true;
  };
  while (i < text.size()) {
    // A byte that is not valid UTF-8 gives length 0: it counts as non-space and advances one byte,
    // so its word fails parse_pin_id.
    const std::size_t len = utf8_sequence_length(text.substr(i));
    const bool space = len != 0 && is_unicode_white_space(utf8_scalar(text.substr(i), len));
    const std::size_t step = len == 0 ? 1 : len;
    if (space) {
      if (in_word && !close_word(i)) return std::nullopt;
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = i;
    }
    i += step;
  }
  // The last word has no white space after it to close it.
  if (in_word && !close_word(text.size())) return std::nullopt;
  // Empty or white-space-only text yields no ids and is rejected.
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace cvn::desktop
