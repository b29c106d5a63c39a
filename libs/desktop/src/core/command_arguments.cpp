#include "cvn/desktop/core/command_arguments.hpp"

namespace cvn::desktop {

std::optional<nlohmann::json> read_command_object(std::string_view text) {
  json_reader reader(text);
  auto value = reader.read_value();
  if (!value || !reader.finish() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ").append(inner);
  return t;
}

}  // namespace cvn::desktop
