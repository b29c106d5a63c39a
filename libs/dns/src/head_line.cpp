/*
 * Classifies one raw head line by kind and, for a field, splits out its name and trimmed value;
 * the HTTP client's header callback calls it once per line. Also derives the body length a head
 * declares from its Content-Length fields.
 */
#include "cvn/dns/head_line.hpp"

#include <strings.h>

#include <cstdint>

#include "cvn/dns/http_client.hpp"

namespace cvn::dns {

head_line read_head_line(std::string_view line) {
  // Checked first, so a status line is never taken as a field.
  if (line.starts_with("HTTP/")) return {head_line::kind::status, {}, {}};
  if (line == "\r\n" || line == "\n") return {head_line::kind::end, {}, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {head_line::kind::other, {}, {}};
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return {head_line::kind::field, std::string(line.substr(0, colon)), std::string(value)};
}

std::optional<std::uint64_t> declared_length(const http_headers& headers) {
  std::optional<std::uint64_t> found;
  for (const auto& [k, v] : headers) {
    if (k.size() != 14 || ::strncasecmp(k.data(), "content-length", 14) != 0) continue;
    // UINT64_MAX has 20 digits, so a longer value cannot fit; an empty value is not a number.
    if (v.empty() || v.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Refuses before n * 10 + digit would pass UINT64_MAX.
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    // Example: fields "10" and "10" give 10; "10" and "12" give nothing. Any non-digit, a sign or
    // blank included, also gives nothing for the whole head.
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

}  // namespace cvn::dns
