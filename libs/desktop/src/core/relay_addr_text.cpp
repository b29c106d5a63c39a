/*
 * Returns the first line that is neither blank nor a # comment, trimmed, as the relay address.
 * Text that is not valid UTF-8, or that has no such line, gives nothing.
 */
#include "cvn/desktop/core/relay_addr_text.hpp"

#include "cvn/types/text.hpp"

namespace cvn::desktop {

std::optional<std::string> relay_addr_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A CR is stripped from lines that end in a newline, so CRLF files read the same as LF files.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace cvn::desktop
