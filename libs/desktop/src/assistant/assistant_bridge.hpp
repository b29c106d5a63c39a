#pragma once
// The setup assistant's core (node's advisory commands) as the desktop's
// conversation commands reach it: the desktop state serves as the shell the
// core locks, reads and emits through.

#include "cvn/desktop/settings/conversation_commands.hpp"

namespace cvn::desktop {

assistant_core advisory_assistant_core();

}  // namespace cvn::desktop
