#include "cvn/desktop/program_bodies.hpp"

#include "cvn/desktop/census.hpp"

namespace cvn::desktop {

command_bodies program_bodies() {
  command_bodies b;
  b.census = census_command;
  return b;
}

}  // namespace cvn::desktop
