#pragma once
// Unicode character properties and case mapping beyond what the hand-written
// helpers of text.hpp cover, answered by ICU so that they follow the Unicode
// tables of the system's ICU rather than a copy of our own. ICU's headers
// stay in the implementation.
//
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace cvn {

// The full Unicode lower-case mapping of a UTF-8 text, locale-independent:
// one character may become several (U+0130 becomes "i" and U+0307), a
// character may become ASCII (the Kelvin sign U+212A becomes "k"), and a
// capital sigma becomes the final form U+03C2 where it ends a word and U+03C3
// elsewhere. A byte that is not part of well-formed UTF-8 comes out as
// U+FFFD.
std::string unicode_to_lower(std::string_view text);

// The Unicode Alphabetic property.
bool is_unicode_alphabetic(char32_t c) noexcept;

// A numeric character: general category Nd, Nl or No (decimal digits,
// letter numbers such as Roman numerals, other numbers such as superscripts
// and vulgar fractions).
bool is_unicode_numeric(char32_t c) noexcept;

}  // namespace cvn
