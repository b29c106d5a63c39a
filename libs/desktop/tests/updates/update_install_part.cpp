// The first steps of an install, in a process of its own, for the updater's
// test of an install cut short: the test kills it part-way or lets it end
// after its steps, and the next check finds what it left. A program of its
// own, not a fork of the test: a fork of a process with other threads may
// run only async-signal-safe calls, and an install allocates.
//
//   update_install_part STEPS ZIP APP_FOLDER
// STEPS: "unpack", "keep" (unpack, then keep the user's files) or
// "exchange" (and then exchange the folders). Exits 0 when every step
// succeeded, 1 when one failed, 2 on bad arguments.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cvn/desktop/updates/update_install.hpp"

int main(int argc, char** argv) {
  using namespace cvn::desktop;
  if (argc != 4) return 2;
  const std::string steps = argv[1];
  if (steps != "unpack" && steps != "keep" && steps != "exchange") return 2;
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path app = argv[3];
  auto staged = stage_release(zip, install_layout{app, "corvandel"});
  if (!staged) return 1;
  if (steps == "unpack") return 0;
  if (!adopt_foreign_entries(*staged, app)) return 1;
  if (steps == "keep") return 0;
  return exchange_folders(*staged, app) ? 0 : 1;
}
