/*
 * Stores one cloud provider name and API key as a JSON object of provider and api_key in
 * cloud_key_file under the data folder. set_cloud_key validates and trims the key, builds the
 * JSON, seals it with protect and replaces the file whole with mode 0600. load_cloud_key reads the
 * file, parses it directly when it lacks the protected marker, and otherwise unprotects it first.
 * Buffers that held the key in clear sit in wiped_string, so they are cleansed when they go out of
 * scope, including after a failed parse.
 */
#include "cvn/desktop/cloud_key.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include <array>

#include "cvn/desktop/settings_file.hpp"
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

}  // namespace

std::string cloud_key_json(const cloud_key_record& record) {
  std::string out = "{\"provider\":";
  append_json_string(out, record.provider);
  out += ",\"api_key\":";
  append_json_string(out, record.api_key);
  out += '}';
  return out;
}

// read_record calls the lambda once per field it finds, with that field's index in fields: 0 fills
// provider and any other index fills api_key. Parsing fails if the text is not an object, a value
// is not a string, the shape rejects the record or the reader does not finish; a key read before
// such a failure is cleansed.
std::optional<cloud_key_record> parse_cloud_key_json(std::string_view text) {
  static constexpr std::array<std::string_view, 2> fields = {"provider", "api_key"};
  static constexpr record_shape shape{"CloudKeyRecord", fields};
  json_reader r(text);
  if (r.peek() != json_token::object) return std::nullopt;
  cloud_key_record rec;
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

// Characters are counted after trimming Unicode white space, so "  abc \n" counts 3, and a key of
// only spaces counts 0 and is rejected.
result<void, std::string> check_cloud_key(std::string_view provider, std::string_view key) {
  if (!enum_from_name<cloud_provider>(provider)) {
    return unexpected(std::string("provider must be deepseek or openrouter"));
  }
  const std::size_t chars = char_count(trim_unicode_white_space(key));
  if (chars < 1 || chars > max_api_key_chars) {
    return unexpected(std::string("key must be 1..=400 characters"));
  }
  return {};
}

result<void, std::string> set_cloud_key(const fs::path& data_dir, std::string_view provider,
                                        std::string_view key,
                                        const std::optional<key_protection>& protection) {
  if (auto checked = check_cloud_key(provider, key); !checked) return checked;
  const std::string_view trimmed = trim_unicode_white_space(key);
  if (!protection) return unexpected(std::string(display_text(protection_errc::no_location)));
  // The stored key is the trimmed one; the clear JSON is cleansed when this returns, whether
  // protect or the write failed or not.
  wiped_string plain{cloud_key_json({std::string(provider), std::string(trimmed)})};
  auto sealed = protect(plain.text, *protection);
  if (!sealed) return unexpected(display_text(sealed.error()));
  if (auto w = replace_file_whole(data_dir / cloud_key_file, *sealed, 0600); !w) {
    return unexpected(io_error_text(w.error()));
  }
  return {};
}

result<void, std::string> set_cloud_key(const fs::path& data_dir, std::string_view provider,
                                        std::string_view key) {
  return set_cloud_key(data_dir, provider, key, default_key_protection());
}

// The unlink result is ignored, so a missing file is not an error.
void clear_cloud_key(const fs::path& data_dir) { ::unlink((data_dir / cloud_key_file).c_str()); }

std::optional<cloud_key_record> load_cloud_key(const fs::path& data_dir,
                                               const std::optional<key_protection>& protection) {
  auto stored = read_file_whole(data_dir / cloud_key_file);
  if (!stored) return std::nullopt;
  wiped_string text{std::move(*stored)};
  // A file without the marker is parsed as clear JSON and left as it is; a protected file yields
  // nothing when there is no protection or unprotect fails.
  if (!is_protected(text.text)) return parse_cloud_key_json(text.text);
  if (!protection) return std::nullopt;
  auto plain = unprotect(text.text, *protection);
  if (!plain) return std::nullopt;
  wiped_string opened{std::move(*plain)};
  return parse_cloud_key_json(opened.text);
}

std::optional<cloud_key_record> load_cloud_key(const fs::path& data_dir) {
  return load_cloud_key(data_dir, default_key_protection());
}

}  // namespace cvn::desktop
