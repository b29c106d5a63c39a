// The Corvandel program: the desktop window over the node.

#include "cvn/desktop/window/desktop_program.hpp"

int main(int argc, char** argv) { return cvn::desktop::window::run_desktop_program(argc, argv); }
