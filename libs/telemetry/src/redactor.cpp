#include "cvn/telemetry/redactor.hpp"

#include <array>
#include <optional>
#include <vector>

#include "utf8.hpp"

namespace cvn::telemetry {
namespace {

using detail::decode_at;
using detail::is_white_space;

constexpr std::array<std::string_view, 25> denied_names = {
    "prompt",        "prompts",       "completion",   "completions", "messages",
    "message",       "content",       "conversation", "history",     "response",
    "delta",         "token",         "tokens_text",  "secret",      "api_key",
    "apikey",        "hf_token",      "access_token", "authorization", "bearer",
    "password",      "private_key",   "signature_seed", "prompt_tokens", "pin_commitment"};

constexpr std::string_view redacted_open = "[REDACTED:";
constexpr std::string_view truncated_mark = "\u2026[TRUNCATED]";
constexpr std::string_view token_array_replacement = "[REDACTED:TOKEN_ARRAY]";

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

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_at(s, i);
    if (!is_white_space(d.cp)) {
      if (begin == s.size()) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

bool is_token_array(std::string_view value) {
  const auto t = trim(value);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  auto inner = trim(t.substr(1, t.size() - 2));
  if (inner.empty()) return false;
  while (true) {
    const auto comma = inner.find(',');
    const auto piece = trim(inner.substr(0, comma));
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
  std::string_view label;
};

// Leftmost occurrence of `prefix` followed at once by at least eight token
// characters; the match takes the whole run.
std::optional<match> find_prefixed_run(std::string_view t, std::string_view prefix,
                                       std::string_view label) {
  for (auto at = t.find(prefix); at != std::string_view::npos; at = t.find(prefix, at + 1)) {
    auto end = at + prefix.size();
    while (end < t.size() && is_token_char(t[end])) ++end;
    if (end - (at + prefix.size()) >= min_secret_run_chars) return match{at, end - at, label};
  }
  return std::nullopt;
}

std::optional<match> find_bearer(std::string_view t) {
  constexpr std::string_view prefix = "Bearer ";
  for (auto at = t.find(prefix); at != std::string_view::npos; at = t.find(prefix, at + 1)) {
    auto end = at + prefix.size();
    std::size_t chars = 0;
    while (end < t.size()) {
      const auto d = decode_at(t, end);
      if (is_white_space(d.cp)) break;
      end += d.len;
      ++chars;
    }
    if (chars >= min_secret_run_chars) return match{at, end - at, "BEARER"};
  }
  return std::nullopt;
}

std::optional<match> find_hex_blob(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_hex_digit(t[i])) {
      ++i;
      continue;
    }
    auto end = i;
    while (end < t.size() && is_hex_digit(t[end])) ++end;
    if (end - i >= min_hex_blob_digits) return match{i, end - i, "HEXBLOB"};
    i = end;
  }
  return std::nullopt;
}

// The first rule, in order of precedence, that matches anywhere in `t`.
std::optional<match> find_secret(std::string_view t) {
  if (auto m = find_prefixed_run(t, "hf_", "HF_TOKEN")) return m;
  if (auto m = find_prefixed_run(t, "sk-", "API_KEY")) return m;
  if (auto m = find_prefixed_run(t, "eyJ", "JWT")) return m;
  if (auto m = find_bearer(t)) return m;
  return find_hex_blob(t);
}

}  // namespace

std::unordered_set<std::string> build_redaction_denylist() {
  std::unordered_set<std::string> out;
  for (auto name : denied_names) out.emplace(name);
  return out;
}

redactor::redactor() : redactor(build_redaction_denylist(), redaction_value_limit_chars) {}

redactor::redactor(std::unordered_set<std::string> denied, std::size_t value_limit_chars)
    : denied_(std::move(denied)), value_limit_chars_(value_limit_chars) {}

std::string redactor::redact_field(std::string_view key, std::string_view value) const {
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
  std::string out = redact_text(value);
  const auto cut = detail::offset_after_chars(out, value_limit_chars_);
  if (cut < out.size()) {
    out.resize(cut);
    out += truncated_mark;
  }
  return out;
}

std::string redact_text(std::string_view text) {
  // Each match splits its text in two, and both sides are searched again by
  // every rule. An explicit stack replaces that recursion so that a value
  // with many secrets cannot exhaust the thread's stack; pieces are pushed
  // right to left so that they come off in reading order.
  struct piece {
    std::string_view text;   // still to be searched
    std::string_view label;  // a replacement, when `text` is empty
  };
  std::string out;
  out.reserve(text.size());
  std::vector<piece> pending{{text, {}}};
  while (!pending.empty()) {
    const piece p = pending.back();
    pending.pop_back();
    if (!p.label.empty()) {
      out += redacted_open;
      out += p.label;
      out += ']';
      continue;
    }
    if (p.text.empty()) continue;
    const auto m = find_secret(p.text);
    if (!m) {
      out += p.text;
      continue;
    }
    pending.push_back({p.text.substr(m->pos + m->len), {}});
    pending.push_back({{}, m->label});
    pending.push_back({p.text.substr(0, m->pos), {}});
  }
  return out;
}

}  // namespace cvn::telemetry
