#pragma once
// Small text helpers shared by every area: quoting a text for an error
// message and bounding a text by characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace cvn {

// The text between double quotes, the form error messages use to show a
// received value: read as UTF-8 with every ill-formed sequence replaced by
// U+FFFD; \" \\ \t \r \n \0 escaped with a backslash; every other control
// character (below U+0020, U+007F to U+009F) and every invisible format
// character (soft hyphen, zero-width and direction marks, U+FEFF, tag
// characters) as \u{hex} (lower case, no leading zeros), so that nothing a
// peer sent stays hidden. Printable characters, non-ASCII ones included,
// stand as they are. The result is always valid UTF-8.
std::string debug_quote(std::string_view text);

// The first `n` characters (Unicode scalar values) of a UTF-8 text, never cut
// inside a character; a shorter text comes back whole, n = 0 gives "".
// Nothing marks the cut. Malformed bytes count as one character each.
std::string truncate_chars(std::string_view text, std::size_t n);

// Bytes read as text, as from a server's answer: every ill-formed UTF-8
// sequence becomes U+FFFD (one per maximal subpart), so the result is
// always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// The number of characters (Unicode scalar values) of a UTF-8 text; a byte
// that is not part of well-formed UTF-8 counts as one.
std::size_t char_count(std::string_view text) noexcept;

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0
// when it is not one (overlong forms, surrogates and values above U+10FFFF
// are not well-formed). `s` must not be empty.
std::size_t utf8_sequence_length(std::string_view s) noexcept;

// The scalar value of the well-formed sequence of `len` bytes at the start
// of `s`, `len` being what utf8_sequence_length gave for it.
char32_t utf8_scalar(std::string_view s, std::size_t len) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// The text without Unicode white space (is_unicode_white_space) at either
// end. A byte that is not part of well-formed UTF-8 is not white space, so
// trimming stops at it.
std::string_view trim_unicode_white_space(std::string_view s) noexcept;

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at
// either end.
std::string_view trim_ascii_space(std::string_view s) noexcept;

}  // namespace cvn
