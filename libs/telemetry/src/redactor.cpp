#include "cvn/telemetry/redactor.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cvn/types/text.hpp"
#include "utf8.hpp"

namespace cvn::telemetry {
namespace {

using detail::decode_at;

constexpr std::array<std::string_view, 25> denied_names = {
    "prompt",        "prompts",       "completion",   "completions", "messages",
    "message",       "content",       "conversation", "history",     "response",
    "delta",         "token",         "tokens_text",  "secret",      "api_key",
    "apikey",        "hf_token",      "access_token", "authorization", "bearer",
    "password",      "private_key",   "signature_seed", "prompt_tokens", "pin_commitment"};

constexpr std::string_view redacted_open = "[REDACTED:";
constexpr std::string_view truncated_mark = "\u2026[TRUNCATED]";
constexpr std::string_view token_array_replacement = "[REDACTED:TOKEN_ARRAY]";
constexpr std::string_view exact_secret_replacement = "[REDACTED:SECRET]";

// Shortest run after a prefix rule's prefix, and after "Bearer ", that counts
// as a secret; shorter runs are ordinary words.
constexpr std::size_t min_secret_run_chars = 8;
constexpr std::size_t min_hex_blob_digits = 32;

constexpr bool is_token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

constexpr bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_array(std::string_view value) {
  const auto t = trim_unicode_white_space(value);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  auto inner = trim_unicode_white_space(t.substr(1, t.size() - 2));
  if (inner.empty()) return false;
  while (true) {
    const auto comma = inner.find(',');
    const auto piece = trim_unicode_white_space(inner.substr(0, comma));
    if (piece.empty()) return false;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
    }
    if (comma == std::string_view::npos) return true;
    inner = inner.substr(comma + 1);
  }
}

struct match {
  std::size_t pos;
  std::size_t len;
};

// Each rule finds its leftmost match in `t` that starts at or after `from`.
// Callers pass 0 or the end of the rule's previous match, which is never
// inside a run the rule would extend.

// `prefix` followed at once by at least eight token characters; the match
// takes the whole run. Occurrences with shorter runs are passed over.
std::optional<match> find_prefixed_run(std::string_view t, std::size_t from, std::string_view prefix) {
  for (auto at = t.find(prefix, from); at != std::string_view::npos; at = t.find(prefix, at + 1)) {
    auto end = at + prefix.size();
    while (end < t.size() && is_token_char(t[end])) ++end;
    if (end - (at + prefix.size()) >= min_secret_run_chars) return match{at, end - at};
  }
  return std::nullopt;
}

std::optional<match> find_bearer(std::string_view t, std::size_t from) {
  constexpr std::string_view prefix = "Bearer ";
  for (auto at = t.find(prefix, from); at != std::string_view::npos; at = t.find(prefix, at + 1)) {
    auto end = at + prefix.size();
    std::size_t chars = 0;
    while (end < t.size()) {
      const auto d = decode_at(t, end);
      if (is_unicode_white_space(d.cp)) break;
      end += d.len;
      ++chars;
    }
    if (chars >= min_secret_run_chars) return match{at, end - at};
  }
  return std::nullopt;
}

std::optional<match> find_hex_blob(std::string_view t, std::size_t from) {
  std::size_t i = from;
  while (i < t.size()) {
    if (!is_hex_digit(t[i])) {
      ++i;
      continue;
    }
    auto end = i;
    while (end < t.size() && is_hex_digit(t[end])) ++end;
    if (end - i >= min_hex_blob_digits) return match{i, end - i};
    i = end;
  }
  return std::nullopt;
}

// Where a URL's authority ends: at "/", "?", "#" or "\\", at white space
// or a control character, at a quotation mark or angle bracket, or at the
// end of the text.
constexpr bool ends_authority(char c) noexcept {
  return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

// The user information of a URL: everything between "://" and the last "@"
// of the authority that follows, when that is not empty. A password may hold
// any character, so nothing but the authority's end limits it.
std::optional<match> find_userinfo(std::string_view t, std::size_t from) {
  constexpr std::string_view mark = "://";
  for (auto at = t.find(mark, from); at != std::string_view::npos; at = t.find(mark, at + 1)) {
    const auto start = at + mark.size();
    auto end = start;
    std::size_t last_at = std::string_view::npos;
    for (; end < t.size() && !ends_authority(t[end]); ++end) {
      if (t[end] == '@') last_at = end;
    }
    if (last_at != std::string_view::npos && last_at > start) return match{start, last_at - start};
  }
  return std::nullopt;
}

struct rule {
  std::string_view label;
  std::optional<match> (*find)(std::string_view t, std::size_t from);
};

// In order of precedence.
constexpr rule rules[] = {
    {"USERINFO", find_userinfo},
    {"HF_TOKEN", [](std::string_view t, std::size_t from) { return find_prefixed_run(t, from, "hf_"); }},
    {"API_KEY", [](std::string_view t, std::size_t from) { return find_prefixed_run(t, from, "sk-"); }},
    {"JWT", [](std::string_view t, std::size_t from) { return find_prefixed_run(t, from, "eyJ"); }},
    {"BEARER", find_bearer},
    {"HEXBLOB", find_hex_blob},
};
constexpr std::size_t rule_count = std::size(rules);

}  // namespace

std::unordered_set<std::string> build_redaction_denylist() {
  std::unordered_set<std::string> out;
  for (auto name : denied_names) out.emplace(name);
  return out;
}

redactor::redactor() : redactor(build_redaction_denylist(), redaction_value_limit_chars) {}

redactor::redactor(std::unordered_set<std::string> denied, std::size_t value_limit_chars)
    : denied_(std::move(denied)), value_limit_chars_(value_limit_chars) {}

std::string redactor::redact_field(std::string_view key, std::string_view value,
                                   std::span<const std::string> secrets) const {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!denied_.empty() && denied_.contains(lower)) {
    std::string out(redacted_open);
    out += lower;
    out += " len=";
    out += std::to_string(detail::count_chars(value));
    out += ']';
    return out;
  }
  if (is_token_array(value)) return std::string(token_array_replacement);
  std::string out = secrets.empty() ? redact_text(value) : redact_text(mask_exact_secrets(value, secrets));
  const auto cut = detail::offset_after_chars(out, value_limit_chars_);
  if (cut < out.size()) {
    out.resize(cut);
    out += truncated_mark;
  }
  return out;
}

std::string redact_text(std::string_view text) {
  // The rule of highest precedence that matches anywhere takes its leftmost
  // match; the text on either side is then redacted again by every rule.
  // Two facts make that a loop over at most six levels instead of an
  // unbounded recursion with a rescan per match:
  // - a rule with no match in a text has none in any part of it (runs only
  //   get shorter when a text is cut), so once a rule has no match, no part
  //   of the text needs it again;
  // - every match ends where its run ends (user information where its "@"
  //   stands, which it never passes), so the text after it holds exactly the
  //   later matches of the same rule, found by scanning on.
  // A text is therefore split at all the matches of its first matching rule
  // in one pass, and the gaps between them are handed to the rules after it.
  struct piece {
    std::string_view text;
    std::size_t first_rule;  // rules before it cannot match this text
    std::string_view label;  // a replacement, when not empty
  };
  std::string out;
  out.reserve(text.size());
  std::vector<piece> pending{{text, 0, {}}};
  std::vector<piece> split;
  while (!pending.empty()) {
    const piece p = pending.back();
    pending.pop_back();
    if (!p.label.empty()) {
      out += redacted_open;
      out += p.label;
      out += ']';
      continue;
    }
    std::size_t k = p.first_rule;
    std::optional<match> m;
    for (; k < rule_count && !p.text.empty(); ++k) {
      if ((m = rules[k].find(p.text, 0))) break;
    }
    if (!m) {
      out += p.text;
      continue;
    }
    split.clear();
    std::size_t pos = 0;
    while (m) {
      split.push_back({p.text.substr(pos, m->pos - pos), k + 1, {}});
      split.push_back({{}, 0, rules[k].label});
      pos = m->pos + m->len;
      m = rules[k].find(p.text, pos);
    }
    split.push_back({p.text.substr(pos), k + 1, {}});
    // Pushed last to first so that they come off in reading order.
    for (auto it = split.rbegin(); it != split.rend(); ++it) pending.push_back(*it);
  }
  return out;
}

std::string mask_exact_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<const std::string*> order;
  for (const auto& s : secrets) {
    if (s.size() >= min_exact_secret_bytes) order.push_back(&s);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
  std::string out(text);
  for (const auto* secret : order) {
    std::string next;
    std::size_t pos = 0;
    for (auto at = out.find(*secret); at != std::string::npos; at = out.find(*secret, pos)) {
      next.append(out, pos, at - pos);
      next += exact_secret_replacement;
      pos = at + secret->size();
    }
    if (pos == 0) continue;
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

}  // namespace cvn::telemetry
