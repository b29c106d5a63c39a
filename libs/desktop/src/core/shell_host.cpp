/*
 * Sends an event to the shell with its payload serialized as compact JSON.
 */
#include "cvn/desktop/core/shell_host.hpp"

#include "cvn/types/json_writer.hpp"

namespace cvn::desktop {

void emit(shell_host& shell, std::string_view event, const nlohmann::json& payload) {
  shell.emit_event(event, compact_json(payload));
}

}  // namespace cvn::desktop
