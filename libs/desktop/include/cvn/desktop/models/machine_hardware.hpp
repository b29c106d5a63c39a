#pragma once
// The machine's hardware profile as the desktop sees it: probed once, on
// first need, through the state's hardware cell, and kept for the life of
// the process. The probe (memory, logical processors and, for a pinned
// Vulkan bundle beside the program, its device listing) blocks, so it runs
// on the blocking pool; concurrent first users wait for the one probe.

#include "cvn/desktop/core/dispatcher.hpp"
#include "cvn/resource/hardware_probe.hpp"

namespace cvn::desktop {

asio::awaitable<resource::hardware_profile> machine_hardware(command_context ctx);

}  // namespace cvn::desktop
