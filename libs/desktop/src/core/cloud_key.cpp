/*
 * Validates, stores, loads and clears the cloud provider record, kept as a JSON object of provider
 * and api_key in cloud_key_file under the data folder. Every write goes through seal, which
 * protects the JSON and replaces the file whole with mode 0600. A load unprotects a protected
 * file; a file still in clear is parsed and then sealed in place when protection is available.
 * Failures carry a cloud_key_error whose code decides whether display_text shows its protection
 * part or its io part. Clear copies of the key are held in wiped_string, so they are cleansed when
 * they go out of scope.
 */
#include "cvn/desktop/core/cloud_key.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include <array>

#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/types/enumerations.hpp"
#include "cvn/types/json_reader.hpp"
#include "cvn/types/json_writer.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using status = result<void, json_error>;

// A string that held the key is wiped before its memory is given back.
struct wiped_string {
  std::string text;
  ~wiped_string() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Replaces the key file whole with the record's protected form (mode 0600).
result<void, cloud_key_error> seal(const fs::path& data_dir, const cloud_key_record& record,
                                   const key_protection& protection) {
  // The clear JSON is cleansed on return, whether protect or the write failed.
  wiped_string plain{cloud_key_json(record)};
  auto sealed = protect(plain.text, protection);
  if (!sealed)
    return unexpected(cloud_key_error{cloud_key_errc::protection_failed, sealed.error(), {}});
  if (auto w = replace_file_whole(data_dir / cloud_key_file, *sealed, 0600); !w) {
    return unexpected(cloud_key_error{cloud_key_errc::write_failed, {}, w.error()});
  }
  return {};
}

// The record of a plain file, which is sealed on this first read. A file
// that cannot be sealed (no per-user folder, no machine id) still gives its
// record and stays as it is until a read can seal it.
std::optional<cloud_key_record> seal_plain_record(const fs::path& data_dir, std::string_view text,
                                                  const std::optional<key_protection>& protection) {
  auto record = parse_cloud_key_json(text);
  // seal's error is discarded, so a failed protect or write still returns the record and leaves
  // the clear file in place; without protection no seal is tried.
  if (record && protection) (void)seal(data_dir, *record, *protection);
  return record;
}

}  // namespace

std::string cloud_key_json(const cloud_key_record& record) {
  std::string out = "{\"provider\":";
  append_json_string(out, record.provider);
  out += ",\"api_key\":";
  append_json_string(out, record.api_key);
  out += '}';
  return out;
}

std::optional<cloud_key_record> parse_cloud_key_json(std::string_view text) {
  static constexpr std::array<std::string_view, 2> fields = {"provider", "api_key"};
  static constexpr record_shape shape{"CloudKeyRecord", fields};
  json_reader r(text);
  if (r.peek() != json_token::object) return std::nullopt;
  cloud_key_record rec;
  // The lambda receives the index of each field read_record finds: 0 fills provider and any other
  // index fills api_key. A non-string value, a rejected shape or an unfinished reader fails the
  // parse, and any key already read is cleansed first.
  auto s = read_record(r, shape, [&](std::size_t i) -> status {
    auto v = r.read_string();
    if (!v) return unexpected(std::move(v).error());
    (i == 0 ? rec.provider : rec.api_key) = std::move(*v);
    return {};
  });
  if (!s || !r.finish()) {
    OPENSSL_cleanse(rec.api_key.data(), rec.api_key.size());
    return std::nullopt;
  }
  return rec;
}

// protection_failed shows the nested protection error's text and write_failed the io error's text;
// a code outside the listed cases falls through to "unknown error".
std::string display_text(const cloud_key_error& e) {
  switch (e.code) {
    case cloud_key_errc::unknown_provider:
      return "provider must be deepseek or openrouter";
    case cloud_key_errc::key_length:
      return "key must be 1..=400 characters";
    case cloud_key_errc::protection_failed:
      return display_text(e.protection);
    case cloud_key_errc::write_failed:
      return io_error_text(e.io);
  }
  return "unknown error";
}

result<void, cloud_key_error> check_cloud_key(std::string_view provider, std::string_view key) {
  if (!enum_from_name<cloud_provider>(provider))
    return unexpected(cloud_key_error{cloud_key_errc::unknown_provider, {}, {}});
  // Length is counted after trimming Unicode white space, so " abc\n" counts 3 and an all-space
  // key counts 0 and fails.
  const std::size_t chars = char_count(trim_unicode_white_space(key));
  if (chars < 1 || chars > max_api_key_chars)
    return unexpected(cloud_key_error{cloud_key_errc::key_length, {}, {}});
  return {};
}

result<void, cloud_key_error> set_cloud_key(const fs::path& data_dir, std::string_view provider,
                                            std::string_view key,
                                            const std::optional<key_protection>& protection) {
  if (auto checked = check_cloud_key(provider, key); !checked) return checked;
  const std::string_view trimmed = trim_unicode_white_space(key);
  // Validation runs first, so a bad provider or key is reported before a missing protection
  // location; with no location nothing is written.
  if (!protection) {
    return unexpected(cloud_key_error{
        cloud_key_errc::protection_failed, protection_error{protection_errc::no_location, {}}, {}});
  }
  // The record stores the trimmed key, not the key as given.
  return seal(data_dir, {std::string(provider), std::string(trimmed)}, *protection);
}

result<void, cloud_key_error> set_cloud_key(const fs::path& data_dir, std::string_view provider,
                                            std::string_view key) {
  return set_cloud_key(data_dir, provider, key, default_key_protection());
}

// The unlink result is ignored, so clearing an absent key is not an error.
void clear_cloud_key(const fs::path& data_dir) { ::unlink((data_dir / cloud_key_file).c_str()); }

std::optional<cloud_key_record> load_cloud_key(const fs::path& data_dir,
                                               const std::optional<key_protection>& protection) {
  auto stored = read_file_whole(data_dir / cloud_key_file);
  if (!stored) return std::nullopt;
  wiped_string text{std::move(*stored)};
  // A protected file gives nothing when there is no protection or unprotect fails; the caller
  // cannot tell these apart from a missing file.
  if (!is_protected(text.text)) return seal_plain_record(data_dir, text.text, protection);
  if (!protection) return std::nullopt;
  auto plain = unprotect(text.text, *protection);
  if (!plain) return std::nullopt;
  wiped_string opened{std::move(*plain)};
  return parse_cloud_key_json(opened.text);
}

std::optional<cloud_key_record> load_cloud_key(const fs::path& data_dir) {
  return load_cloud_key(data_dir, default_key_protection());
}

std::optional<cloud_key_record> load_cloud_key_masked(const fs::path& data_dir, telemetry::telemetry& log) {
  auto key = load_cloud_key(data_dir);
  // mask_value receives the key only when one loaded, and the record is returned unchanged either
  // way.
  if (key) log.mask_value(key->api_key);
  return key;
}

}  // namespace cvn::desktop
