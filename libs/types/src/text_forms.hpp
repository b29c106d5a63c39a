#pragma once
// Text forms shared by the readers of this area: lossy UTF-8 decoding of bytes
// that came from a file, and the quoted literal that error texts use to show a
// received value unambiguously.

#include <string>
#include <string_view>

namespace cvn::detail {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal subpart (Unicode's recommended practice), so that
// every reader of the same bytes derives the same text.
std::string lossy_utf8(std::string_view bytes);

// `text` between double quotes: '"' and '\' get a backslash; NUL, tab, CR and
// LF become \0 \t \r \n; any other non-printable character becomes \u{hex}
// with lowercase digits. Printable non-ASCII characters stay as they are.
// Non-printable means: control, format, line and paragraph separator,
// private-use and noncharacter code points. Bytes that are not UTF-8 are
// decoded lossily first, so they show as U+FFFD.
std::string quoted_literal(std::string_view text);

}  // namespace cvn::detail
