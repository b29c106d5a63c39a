/*
 * Reads the assistant's advisory settings from a JSON file in the data directory and turns
 * failures into display text. Loading opens the file, reads all of its bytes and parses them as
 * JSON, then hands the document to the key-by-key parser. That parser checks one boolean key and
 * eight unsigned keys in a fixed order and stops at the first bad one. A key that is absent keeps
 * its default, and keys outside that list are never looked at. Errors carry a code, the key and,
 * once loading attaches it, the file path.
 */
#include "cvn/desktop/assistant/assistant_config.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "cvn/types/json_reader.hpp"

namespace cvn::desktop::assistant {
namespace {

// Deleter for the file handle, so every early return closes the file.
struct file_close {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

// Builds a key-level error; detail and path start empty, and load_assistant_config fills in the
// path afterwards.
assistant_config_error key_error(config_errc code, std::string_view key) {
  return {code, std::string(key), {}, {}};
}

// The nine keys are read in this order; the first failure ends the parse.
template <class T>
result<void, assistant_config_error> read_unsigned(const nlohmann::json& doc, std::string_view key, T& dst) {
  const auto it = doc.find(key);
  if (it == doc.end()) return {};
  // The reader keeps a non-negative integer without fraction or exponent as
  // an unsigned number; anything else (negative, 5.0, 1e3, too large for 64
  // bits, a string, null) is not one.
  if (!it->is_number_unsigned()) return unexpected(key_error(config_errc::not_unsigned, key));
  const auto v = it->get<std::uint64_t>();
  // The value is range-checked against the field's own type before narrowing: if T is
  // std::uint32_t, 4294967295 is stored and 4294967296 is refused.
  if (v > std::numeric_limits<T>::max()) return unexpected(key_error(config_errc::overflows_u32, key));
  dst = static_cast<T>(v);
  return {};
}

}  // namespace

// Maps an error to one line. An unreadable file is always reported as path and system message;
// every other code gets the advisory config prefix only when a path is set.
std::string display_text(const assistant_config_error& e) {
  std::string message;
  switch (e.code) {
    case config_errc::unreadable: return e.path.string() + ": " + e.detail;
    case config_errc::invalid_json: message = "invalid JSON: " + e.detail; break;
    case config_errc::not_flat_object: message = "top level must be a flat JSON object"; break;
    case config_errc::not_boolean: message = e.key + " must be a boolean"; break;
    case config_errc::not_unsigned: message = e.key + " must be an unsigned integer"; break;
    case config_errc::overflows_u32: message = e.key + " overflows u32"; break;
  }
  // Errors from parse_assistant_config called directly carry no path and come back bare.
  if (e.path.empty()) return message;
  return e.path.string() + ": advisory config: " + message;
}

// Requires an object at the top level. Values of any key not named below are not checked.
result<assistant_config, assistant_config_error> parse_assistant_config(const nlohmann::json& doc) {
  if (!doc.is_object()) return unexpected(assistant_config_error{config_errc::not_flat_object, {}, {}, {}});
  assistant_config c;
  if (const auto it = doc.find("assistant.enabled"); it != doc.end()) {
    if (!it->is_boolean()) return unexpected(key_error(config_errc::not_boolean, "assistant.enabled"));
    c.enabled = it->get<bool>();
  }
  // Each read runs only while r still holds success, so the first failing key stops the chain and
  // its error is the one returned.
  auto r = read_unsigned(doc, "assistant.max_calls_per_day", c.max_calls_per_day);
  if (r) r = read_unsigned(doc, "assistant.max_calls_per_hour", c.max_calls_per_hour);
  if (r) r = read_unsigned(doc, "assistant.max_turns_per_conversation", c.max_turns_per_conversation);
  if (r) r = read_unsigned(doc, "assistant.idle_reset_ms", c.idle_reset_ms);
  if (r) r = read_unsigned(doc, "assistant.history_turns_sent", c.history_turns_sent);
  if (r) r = read_unsigned(doc, "assistant.max_request_bytes", c.max_request_bytes);
  if (r) r = read_unsigned(doc, "assistant.max_completion_tokens", c.max_completion_tokens);
  if (r) r = read_unsigned(doc, "assistant.request_timeout_ms", c.request_timeout_ms);
  if (!r) return unexpected(std::move(r).error());
  return c;
}

// A missing file yields the defaults; any other open or read failure, invalid JSON or a bad key is
// an error that carries the path.
result<assistant_config, assistant_config_error> load_assistant_config(const std::filesystem::path& data_dir) {
  const auto path = data_dir / assistant_config_file;
  auto fail = [&](int err) {
    const std::string text = std::error_code(err, std::system_category()).message();
    return unexpected(assistant_config_error{config_errc::unreadable, {}, text, path});
  };
  // errno is cleared first so the ENOENT test below reads this fopen's result and not an earlier
  // value.
  errno = 0;
  file_ptr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Absent, also when its folder is: every default.
    if (errno == ENOENT) return assistant_config{};
    return fail(errno);
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    // A short read ends the loop, both at end of file and on a read error; ferror below tells the
    // two apart.
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A directory of that name opens but cannot be read (EISDIR).
  if (std::ferror(file.get())) return fail(errno);
  // Invalid JSON keeps the parser's text as the detail.
  auto doc = parse_json(bytes);
  if (!doc) return unexpected(assistant_config_error{config_errc::invalid_json, {}, doc.error().text(), path});
  auto config = parse_assistant_config(*doc);
  if (!config) {
    auto e = std::move(config).error();
    // Attaches the path, so display_text adds the file prefix to key errors.
    e.path = path;
    return unexpected(std::move(e));
  }
  return config;
}

}  // namespace cvn::desktop::assistant
