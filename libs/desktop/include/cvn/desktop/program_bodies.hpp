#pragma once
// The command bodies this build has. Each part of the program that owns a
// command sets its body here; a command left unset answers that it is not
// available in this build.

#include "cvn/desktop/dispatcher.hpp"

namespace cvn::desktop {

command_bodies program_bodies();

}  // namespace cvn::desktop
