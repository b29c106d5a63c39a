#include "cvn/desktop/core/settings_config.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "cvn/desktop/core/built_in.hpp"
#include "cvn/desktop/core/settings_file.hpp"
#include "cvn/desktop/core/settings_json.hpp"
#include "cvn/types/text.hpp"

namespace cvn::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using status = result<void, json_error>;

// Members in declaration order of persisted_config; every one may be absent.
constexpr std::array<std::string_view, 9> config_fields = {
    "tracker",         "profile_id",      "allow_swarm_pairing",    "allow_content_carriage",
    "allow_cross_check", "execution_preset", "composed_unlock", "assistant_acknowledged",
    "assistant_enabled"};
constexpr record_shape config_shape{"PersistedConfig", config_fields, 0x1ff};

status read_flag(json_reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return unexpected(std::move(v).error());
  out = *v;
  return {};
}

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Settings files nest as deep as the reader allows and no deeper: the pretty
// form grows with the square of the depth (a 200 KB file of nested brackets
// would be written as 20 GB), so a deeper file is refused as a whole.
constexpr std::size_t max_config_depth = json_reader::default_max_depth;

// The deepest nesting of arrays and objects in a JSON text, brackets inside
// strings not counted. Text that is not JSON gives some number; the parser
// refuses it anyway.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The old file as a JSON object to start a save from: its members, a member
// named twice keeping its last value. Anything else (no file, not UTF-8, a
// byte-order mark, not JSON, not an object, text after it) gives nothing.
std::optional<json> existing_object(const fs::path& path) {
  auto text = read_file_whole(path);
  if (!text || text->starts_with(utf8_bom) || !is_valid_utf8(*text) ||
      nesting_depth(*text) > max_config_depth) {
    return std::nullopt;
  }
  json v = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view builtin_hub_url() noexcept {
  std::string_view url = built_in::hub_url_setting();
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

persisted_config default_persisted_config(std::string_view builtin_hub) {
  persisted_config c;
  c.tracker = std::string(builtin_hub);
  return c;
}

result<persisted_config, json_error> parse_persisted_config(std::string_view text,
                                                           std::string_view builtin_hub) {
  persisted_config c = default_persisted_config(builtin_hub);
  if (nesting_depth(text) > max_config_depth) {
    return unexpected(json_error{json_errc::recursion_limit, "recursion limit exceeded", 1, 0});
  }
  json_reader r(text);
  // The array form that records may otherwise take is no settings file.
  if (r.peek() != json_token::object) return unexpected(r.type_error_here("struct PersistedConfig"));
  auto s = read_record(r, config_shape, [&](std::size_t i) -> status {
    switch (i) {
      case 0: {
        auto v = r.read_string();
        if (!v) return unexpected(std::move(v).error());
        c.tracker = std::move(*v);
        return {};
      }
      case 1: {
        auto is_null = r.read_null();
        if (!is_null) return unexpected(std::move(is_null).error());
        if (*is_null) {
          c.profile_id.reset();
          return {};
        }
        auto v = r.read_string();
        if (!v) return unexpected(std::move(v).error());
        c.profile_id = std::move(*v);
        return {};
      }
      case 2: return read_flag(r, c.allow_swarm_pairing);
      case 3: return read_flag(r, c.allow_content_carriage);
      case 4: return read_flag(r, c.allow_cross_check);
      case 5: {
        auto v = r.read_string_view();
        if (!v) return unexpected(std::move(v).error());
        // A name that matches no preset exactly is no fault: the preset
        // falls back to the default.
        c.preset = enum_from_name<execution_preset>(*v).value_or(execution_preset::fast);
        return {};
      }
      case 6: return read_flag(r, c.composed_unlock);
      case 7: return read_flag(r, c.assistant_acknowledged);
      default: return read_flag(r, c.assistant_enabled);
    }
  });
  if (!s) return unexpected(std::move(s).error());
  if (auto f = r.finish(); !f) return unexpected(std::move(f).error());
  if (trim_unicode_white_space(c.tracker).empty()) c.tracker = std::string(builtin_hub);
  return c;
}

loaded_config load_persisted_config(const fs::path& data_dir, std::string_view builtin_hub) {
  loaded_config out{default_persisted_config(builtin_hub), std::nullopt};
  auto text = read_file_whole(data_dir / config_file);
  if (!text) return out;
  if (!is_valid_utf8(*text)) {
    out.rejected = config_rejection{"the file is not valid UTF-8", std::move(*text)};
    return out;
  }
  auto parsed = parse_persisted_config(*text, builtin_hub);
  if (!parsed) {
    out.rejected = config_rejection{parsed.error().text(), std::move(*text)};
    return out;
  }
  out.config = std::move(*parsed);
  return out;
}

loaded_config load_persisted_config(const fs::path& data_dir) {
  return load_persisted_config(data_dir, builtin_hub_url());
}

std::string display_text(const config_save_error& e) {
  switch (e.code) {
    case config_save_errc::keep_rejected:
    case config_save_errc::write:
      return io_error_text(e.io);
  }
  return io_error_text(e.io);
}

result<void, config_save_error> save_persisted_config(
    const fs::path& data_dir, const persisted_config& config,
    std::optional<config_rejection>& pending_rejection) {
  const fs::path path = data_dir / config_file;
  json obj = existing_object(path).value_or(json::object());
  obj["tracker"] = config.tracker;
  obj["profile_id"] = config.profile_id ? json(*config.profile_id) : json(nullptr);
  obj["allow_swarm_pairing"] = config.allow_swarm_pairing;
  obj["allow_content_carriage"] = config.allow_content_carriage;
  obj["execution_preset"] = std::string(wire_name(config.preset));
  obj["composed_unlock"] = config.composed_unlock;
  obj["assistant_acknowledged"] = config.assistant_acknowledged;
  obj["assistant_enabled"] = config.assistant_enabled;
  const std::string text = pretty_json(obj);

  if (pending_rejection) {
    auto kept = create_file_whole(data_dir / rejected_config_file, pending_rejection->content);
    if (!kept) return unexpected(config_save_error{config_save_errc::keep_rejected, kept.error()});
    pending_rejection.reset();
  }
  if (auto w = replace_file_whole(path, text); !w)
    return unexpected(config_save_error{config_save_errc::write, w.error()});
  return {};
}

}  // namespace cvn::desktop
