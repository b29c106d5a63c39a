#include "cvn/types/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include <stdexcept>

namespace cvn {
namespace {

// The empty locale is the root locale: no Turkish or Lithuanian tailoring.
constexpr const char* root_locale = "";

std::string replace_ill_formed(std::string_view text) {
  // ICU's UTF-8 case mapping copies ill-formed bytes through unchanged; they
  // are replaced first so the result is always well-formed UTF-8.
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    UChar32 c = 0;
    const std::int32_t start = i;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

std::string unicode_to_lower(std::string_view text) {
  const std::string clean = replace_ill_formed(text);
  std::string out;
  out.reserve(clean.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(root_locale, 0, icu::StringPiece(clean.data(), static_cast<std::int32_t>(clean.size())),
                            sink, nullptr, status);
  // Only an allocation failure or a text over 2 GiB can fail here.
  if (U_FAILURE(status)) throw std::runtime_error(std::string("unicode lower-casing: ") + u_errorName(status));
  return out;
}

bool is_unicode_alphabetic(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_numeric(char32_t c) noexcept {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

}  // namespace cvn
