#pragma once
// The family prompt pin: the token ids of the short system prompt that every
// family verification engine of this installation prefills, and the record
// (provenance, version, count, hash) the family status shows of it.
//
// The first preparation of the family engine tokenizes the fixed prompt with
// the hosted model's engine and writes the ids to family-prompt-tokens.txt in
// the data directory (family_pin.hpp holds the writer, the reader and the hash); from then
// on the file's ids are used unchanged, whatever model is hosted later, so
// both peers of a session keep prefilling the same prompt. A file that is
// present but not strictly a list of ids is refused and left as it is: the
// family stays off until the user repairs or removes it, rather than a pin
// that peers already compare against being silently replaced.
//
// Runs inside hosting's start, which serialises starts, so no two callers
// touch the pin file at once. The file is read and written on the blocking
// pool; tokenizing is a request to the node's engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/desktop/family/family_status.hpp"
#include "cvn/runtime/inference_runtime.hpp"
#include "cvn/telemetry/telemetry.hpp"
#include "cvn/types/asio.hpp"
#include "cvn/types/result.hpp"

namespace cvn::desktop {

inline constexpr std::string_view family_prompt_version = "family-prompt-v1";
inline constexpr std::string_view family_prompt_text =
    "You are serving a Corvandel cooperative verification session. Continue the given context exactly as this "
    "model normally would.";

// `family_pin::provenance` of a pin made now from the fixed prompt, and of
// one read from the pin file.
inline constexpr std::string_view family_pin_provenance_auto = "auto family-prompt-v1";
inline constexpr std::string_view family_pin_provenance_file = "file";

inline constexpr std::string_view family_pin_unparsable_text =
    "present pin file is not strictly parsable \u2014 left untouched (fail-closed)";
inline constexpr std::string_view family_pin_empty_prompt_text = "pinned tokenizer returned an empty prompt";

// The pinned ids and their record.
struct established_family_pin {
  std::vector<std::uint32_t> ids;
  family_pin pin;
};

// Why no pin could be established.
enum class family_pin_errc {
  tokenizer_failed = 1,  // the node's engine could not tokenize the fixed prompt
  empty_prompt,          // it tokenized the prompt to nothing
  write_failed,          // the new pin file could not be written
  unreadable,            // the pin file exists but cannot be read
  not_utf8,              // the pin file is not UTF-8 text
  unparsable,            // the pin file is not strictly a list of ids
};

struct family_pin_failure {
  family_pin_errc code = family_pin_errc::unparsable;
  std::error_code io;          // write_failed, unreadable
  std::string tokenizer_text;  // tokenizer_failed: the engine's own text
};

// The prompt as a ChatML system block, the text that is tokenized.
std::string render_family_prompt(std::string_view prompt);

// `prompt` rendered and tokenized by the node's engine; fails with
// tokenizer_failed and the engine's text ("no supervised engine" without
// one).
asio::awaitable<result<std::vector<std::uint32_t>, family_pin_failure>> pinned_prompt_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string prompt);

// "pinned tokenizer: …", the empty-prompt text, the system's text of a
// failed write, "pin file unreadable: …" (the system's text, or that the
// stream was not UTF-8), or the unparsable text.
std::string display_text(const family_pin_failure& failure);

// The ids of the pin file in `data_dir`, made and written first when the
// file does not exist; records "family.pin" once the pin is established.
// No event is recorded on failure; the caller reports it.
asio::awaitable<result<established_family_pin, family_pin_failure>> establish_family_pin(
    std::filesystem::path data_dir, std::shared_ptr<runtime::inference_runtime> engine,
    std::shared_ptr<telemetry::telemetry> recorder, asio::thread_pool* blocking);

}  // namespace cvn::desktop
