#pragma once
// The setup assistant's commands (assistant_command.hpp) as the desktop's
// conversation commands reach it: the desktop state serves as the shell the
// core locks, reads and emits through.

#include "cvn/desktop/settings/conversation_commands.hpp"

namespace cvn::desktop {

assistant_core desktop_assistant_core();

}  // namespace cvn::desktop
