/*
 * Parses a command's argument text into a JSON object and formats argument errors for display.
 */
#include "cvn/desktop/core/command_arguments.hpp"

namespace cvn::desktop {

// The text must be one JSON value that the reader can finish on, and that value must be an object,
// so a valid array such as "[1]" still gives nullopt.
std::optional<nlohmann::json> read_command_object(std::string_view text) {
  json_reader reader(text);
  auto value = reader.read_value();
  if (!value || !reader.finish() || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// For example, key path, command open and missing_key give "invalid args `path` for command
// `open`: command open missing required key path".
std::string display_text(const command_argument_error& e) {
  std::string t = "invalid args `";
  t.append(e.key).append("` for command `").append(e.command).append("`: ");
  switch (e.code) {
    case command_argument_errc::bytes_payload:
      t.append("command ")
          .append(e.command)
          .append(" expected a value for key ")
          .append(e.key)
          .append(" but the IPC call used a bytes payload");
      break;
    case command_argument_errc::missing_key:
      t.append("command ").append(e.command).append(" missing required key ").append(e.key);
      break;
    case command_argument_errc::bad_value:
      t.append(e.value.text());
      break;
  }
  return t;
}

}  // namespace cvn::desktop
