/*
 * Turns a list of token ids into the pin file's text, writes that text to disk, and hashes the
 * ids. The text is the decimal ids separated by spaces with a trailing newline, so {1, 258}
 * becomes "1 258\n". The hash is SHA-256 over each id as four little-endian bytes.
 */
#include "cvn/desktop/family_pin.hpp"

#include <vector>

#include "cvn/desktop/settings_file.hpp"
#include "cvn/types/digest.hpp"

namespace cvn::desktop {

std::string family_pin_text(std::span<const std::uint32_t> ids) {
  std::string out;
  // Each id needs at most 10 digits plus one separator, and the final +1 is for the newline.
  out.reserve(ids.size() * 11 + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  out += '\n';
  return out;
}

result<void, std::string> write_family_pin_file(const std::filesystem::path& path,
                                                std::span<const std::uint32_t> ids) {
  // The ids are not secret; the file is readable like the model files.
  auto written = replace_file_whole(path, family_pin_text(ids), 0644);
  if (!written) return unexpected(io_error_text(written.error()));
  return {};
}

std::string family_pin_hash(std::span<const std::uint32_t> ids) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ids.size() * 4);
  for (const std::uint32_t id : ids) {
    // The low byte comes first, so 258 adds the bytes 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  return sha256_hex(std::span<const std::uint8_t>(bytes));
}

}  // namespace cvn::desktop
