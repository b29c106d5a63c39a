/*
 * Finds or creates the token ids of the family system prompt in the data directory. It reads the
 * pin file on the blocking pool first. When no file exists, it tokenizes the built-in prompt with
 * the local engine, writes the ids to the file and records them as "auto". When a file exists, its
 * ids are used as they stand and recorded as coming from the file. Each failure becomes a
 * family_pin_failure code, and display_text turns that code into a message.
 */
#include "cvn/desktop/family/family_prompt_pin.hpp"

#include <system_error>
#include <utility>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/family/family_pin.hpp"
#include "cvn/node/node.hpp"
#include "cvn/types/run_blocking.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using telemetry::telemetry_level;

// What reading the pin file found: its text, no file, or why it cannot be
// used as text.
struct pin_file_read {
  // Holds a value only when the file was read and is valid UTF-8.
  std::optional<std::string> text;
  bool missing = false;
  std::error_code failure;  // none with neither text nor missing: not UTF-8
};

// Runs on the blocking pool, so the coroutine never waits on file I/O itself.
struct read_pin_file {
  fs::path path;
  pin_file_read operator()() const {
    pin_file_read out;
    auto text = read_file_whole(path);
    if (!text) {
      // Only "no such file" counts as missing. Any other read error leaves missing false, so
      // establish_family_pin reports it as unreadable instead of writing a fresh pin over the
      // existing file.
      if (text.error() == std::errc::no_such_file_or_directory) {
        out.missing = true;
      } else {
        out.failure = text.error();
      }
      return out;
    }
    // Returning with no text, missing false and no failure code is how establish_family_pin tells
    // this case apart as not_utf8.
    if (!is_valid_utf8(*text)) return out;
    out.text = std::move(*text);
    return out;
  }
};

// Owns its path and its own copy of the ids, so the callable needs nothing from the coroutine's
// frame while it runs on the pool.
struct write_pin_file {
  fs::path path;
  std::vector<std::uint32_t> ids;
  result<void, std::error_code> operator()() const { return write_family_pin_file(path, ids); }
};

}  // namespace

// For example, the prompt "hi" becomes "<|im_start|>system\nhi<|im_end|>\n", so the pinned ids
// include the marker tokens as well as the prompt text.
std::string render_family_prompt(std::string_view prompt) {
  std::string out = "<|im_start|>system\n";
  out += prompt;
  out += "<|im_end|>\n";
  return out;
}

asio::awaitable<result<std::vector<std::uint32_t>, family_pin_failure>> pinned_prompt_tokens(
    std::shared_ptr<runtime::inference_runtime> engine, std::string prompt) {
  auto tokenize = node::node_tokenize(std::move(engine), render_family_prompt(prompt));
  auto ids = co_await std::move(tokenize);
  // The tokenizer's own error text travels in the third field, which display_text shows after
  // "pinned tokenizer: ".
  if (!ids) co_return unexpected(family_pin_failure{family_pin_errc::tokenizer_failed, {}, std::move(ids.error())});
  co_return std::move(*ids);
}

std::string display_text(const family_pin_failure& failure) {
  switch (failure.code) {
    case family_pin_errc::tokenizer_failed: return "pinned tokenizer: " + failure.tokenizer_text;
    case family_pin_errc::empty_prompt: return std::string(family_pin_empty_prompt_text);
    case family_pin_errc::write_failed: return io_error_text(failure.io);
    case family_pin_errc::unreadable: return "pin file unreadable: " + io_error_text(failure.io);
    case family_pin_errc::not_utf8: return "pin file unreadable: stream did not contain valid UTF-8";
    case family_pin_errc::unparsable: return std::string(family_pin_unparsable_text);
  }
  // Reached only for a code outside the listed enumerators.
  return "unknown error";
}

asio::awaitable<result<established_family_pin, family_pin_failure>> establish_family_pin(
    fs::path data_dir, std::shared_ptr<runtime::inference_runtime> engine,
    std::shared_ptr<telemetry::telemetry> recorder, asio::thread_pool* blocking) {
  const fs::path path = data_dir / family_pin_file_name;
  read_pin_file read{path};
  // blocking must not be null, because it is dereferenced here.
  pin_file_read found = co_await run_blocking(*blocking, std::move(read));

  if (found.missing) {
    auto tokenize = pinned_prompt_tokens(std::move(engine), std::string(family_prompt_text));
    auto ids = co_await std::move(tokenize);
    if (!ids) co_return unexpected(std::move(ids.error()));
    // An empty token list is refused before anything is written, so this path never leaves an
    // empty pin file.
    if (ids->empty()) co_return unexpected(family_pin_failure{family_pin_errc::empty_prompt, {}, {}});
    write_pin_file write{path, *ids};
    auto written = co_await run_blocking(*blocking, std::move(write));
    if (!written) co_return unexpected(family_pin_failure{family_pin_errc::write_failed, written.error(), {}});

    // The hash covers the exact ids that were just written, so the telemetry event and the pin
    // describe the same file content.
    const std::string hash = family_pin_hash(*ids);
    const std::string count = std::to_string(ids->size());
    recorder->record_event(telemetry_level::info, "family.pin",
                           {{"provenance", "auto"}, {"version", family_prompt_version}, {"tokens", count},
                            {"hash", hash}});
    family_pin pin{std::string(family_pin_provenance_auto), std::string(family_prompt_version), ids->size(), hash};
    co_return established_family_pin{std::move(*ids), std::move(pin)};
  }
  if (!found.text) {
    // A set error code means the read itself failed; no code means the bytes were read but were
    // not UTF-8.
    const family_pin_errc code = found.failure ? family_pin_errc::unreadable : family_pin_errc::not_utf8;
    co_return unexpected(family_pin_failure{code, found.failure, {}});
  }

  // A pin from the file is used as it stands: it is not checked against the
  // hosted model, since the peers compare the ids, not the model's tokens.
  auto ids = parse_family_pin_text(*found.text);
  // A file that cannot be parsed is an error; it is not replaced by a newly generated pin.
  if (!ids) co_return unexpected(family_pin_failure{family_pin_errc::unparsable, {}, {}});
  const std::string hash = family_pin_hash(*ids);
  const std::string count = std::to_string(ids->size());
  // Unlike the auto event, this event has no version field, yet the pin below is still stamped
  // with family_prompt_version.
  recorder->record_event(telemetry_level::info, "family.pin",
                         {{"provenance", family_pin_provenance_file}, {"tokens", count}, {"hash", hash}});
  family_pin pin{std::string(family_pin_provenance_file), std::string(family_prompt_version), ids->size(), hash};
  co_return established_family_pin{std::move(*ids), std::move(pin)};
}

}  // namespace cvn::desktop
