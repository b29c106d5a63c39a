/*
 * Reads a verifier's reply as a verdict and an optional reason. The first non-blank line that
 * starts with "verdict:", ignoring ASCII case, decides the result: confirmed, disagree with the
 * text after it, or inconclusive with that line as the reason. A reply with no such line is
 * inconclusive with no reason.
 */
#include "cvn/desktop/chat/cross_check_verdict.hpp"

#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

constexpr std::string_view verdict_prefix = "verdict:";
constexpr std::string_view em_dash = "\u2014";

// Lowers only ASCII letters, so multibyte UTF-8 sequences such as the em dash pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reason after "disagree": every leading repetition of the word, then
// every leading hyphen, colon and em dash in any mix, with white space
// trimmed after each step.
std::optional<std::string> disagree_reason(std::string_view rest) {
  while (rest.starts_with(verdict_disagree)) rest.remove_prefix(verdict_disagree.size());
  rest = trim_unicode_white_space(rest);
  for (;;) {
    if (rest.starts_with('-') || rest.starts_with(':')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with(em_dash)) {
      rest.remove_prefix(em_dash.size());
    } else {
      break;
    }
  }
  rest = trim_unicode_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

cross_check_verdict_result cross_check_verdict(std::string_view reply) {
  while (!reply.empty()) {
    const std::size_t nl = reply.find('\n');
    std::string_view line = reply.substr(0, nl);
    reply = nl == std::string_view::npos ? std::string_view() : reply.substr(nl + 1);
    // A carriage return is dropped only from lines that a newline ended.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) continue;
    const std::string lower = ascii_lower(trimmed);
    // Lines that do not start with the prefix are skipped, so any preamble before the verdict line
    // is ignored.
    if (!lower.starts_with(verdict_prefix)) continue;
    const std::string_view rest = trim_unicode_white_space(std::string_view(lower).substr(verdict_prefix.size()));
    if (rest.starts_with(verdict_confirmed)) return {std::string(verdict_confirmed), std::nullopt};
    // The reason is cut from the lowercased line, so it comes back in lower case.
    if (rest.starts_with(verdict_disagree)) return {std::string(verdict_disagree), disagree_reason(rest)};
    // The prefix is present but the word is not recognised: inconclusive, with the line in its
    // original case as the reason.
    return {std::string(verdict_inconclusive), std::string(trimmed)};
  }
  return {std::string(verdict_inconclusive), std::nullopt};
}

}  // namespace cvn::desktop
