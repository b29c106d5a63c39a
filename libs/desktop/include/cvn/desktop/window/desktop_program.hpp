#pragma once
// The desktop program from launch to exit: display check, data directory,
// single instance, the shared runtime, GTK, the window, the desktop state
// (built before the page can call), the dispatcher, then the main loop until
// the window closes.

namespace cvn::desktop::window {

// Exit statuses: 0 after the window closed or after handing over to a
// running instance; 1 without a display or when the single-instance lock
// cannot be used; 101 when the window cannot be built.
int run_desktop_program(int argc, char** argv);

}  // namespace cvn::desktop::window
