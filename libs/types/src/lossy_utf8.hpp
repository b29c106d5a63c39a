#pragma once
// Lossy UTF-8 decoding of bytes that came from a file.

#include <string>
#include <string_view>

namespace cvn::detail {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal subpart (Unicode's recommended practice), so that
// every reader of the same bytes derives the same text.
std::string lossy_utf8(std::string_view bytes);

}  // namespace cvn::detail
