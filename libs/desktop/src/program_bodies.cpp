#include "cvn/desktop/program_bodies.hpp"

#include "cvn/desktop/census.hpp"

namespace cvn::desktop {

command_bodies program_bodies() {
  command_bodies b;
  b.census = census_command;
  return b;
}

void start_background_tasks(const command_context&) {
  // TODO: hosting autostart and the updater loop start here once hosting and
  // the updater are built; nothing else runs from launch until then.
}

}  // namespace cvn::desktop
