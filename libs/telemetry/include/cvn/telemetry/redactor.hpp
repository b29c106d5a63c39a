#pragma once
// Redaction of logged values: prompts, completions, token arrays and secrets
// never reach the event log.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace cvn::telemetry {

// Values longer than this many characters (Unicode scalar values) are cut.
inline constexpr std::size_t redaction_value_limit_chars = 256;

// The 25 lower-case field names whose values are never logged, only their
// length.
std::unordered_set<std::string> build_redaction_denylist();

// Decides what is written for one named field of an event. Immutable once
// built, so any number of threads may share one without a lock.
class redactor {
 public:
  // The deny-list of build_redaction_denylist and the 256-character limit.
  redactor();
  redactor(std::unordered_set<std::string> denied, std::size_t value_limit_chars);

  // A denied key (compared after ASCII lower-casing) gives
  // "[REDACTED:<key> len=<chars>]"; a value that is a list of unsigned
  // integers in brackets gives "[REDACTED:TOKEN_ARRAY]"; anything else has
  // each of `secrets` masked (mask_exact_secrets), is then masked by
  // redact_text and cut to the value limit with "…[TRUNCATED]".
  std::string redact_field(std::string_view key, std::string_view value,
                           std::span<const std::string> secrets = {}) const;

  std::size_t value_limit_chars() const noexcept { return value_limit_chars_; }

 private:
  std::unordered_set<std::string> denied_;
  std::size_t value_limit_chars_;
};

// Masks every secret inside free text: the user information of a URL (what
// stands between "://" and the last "@" of the authority, so
// "https://u:p@host/" gives "https://[REDACTED:USERINFO]@host/"), HF tokens
// ("hf_…"), API keys ("sk-…"), JSON web token segments ("eyJ…"), bearer
// credentials ("Bearer …") and runs of 32 or more hex digits. An earlier rule
// of that list wins over a later one wherever the later one stands; the text
// on both sides of a match is examined again by every rule. Pure and
// unbounded in input size; the work grows with the number of matches.
std::string redact_text(std::string_view text);

// Values shorter than this are not masked by their exact text: they would
// mask ordinary words.
inline constexpr std::size_t min_exact_secret_bytes = 8;

// `text` with every occurrence of each of `secrets` replaced by
// "[REDACTED:SECRET]", longer secrets first so that one inside another is
// masked whole. Secrets shorter than min_exact_secret_bytes are passed over.
std::string mask_exact_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace cvn::telemetry
