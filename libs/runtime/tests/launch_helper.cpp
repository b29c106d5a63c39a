// A stand-in for the program in the dies-with-the-program test: launches the
// command given after the pid file path through the engine launcher, writes
// the child's pid to the file, then waits to be killed.

#include <unistd.h>

#include <fstream>

#include "cvn/runtime/engine_process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  cvn::asio::io_context ioc;
  cvn::runtime::launch_spec spec{argv[2], {argv + 3, argv + argc}, {}, 0};
  int rc = 1;
  cvn::asio::co_spawn(
      ioc,
      [&]() -> cvn::asio::awaitable<void> {
        auto child = co_await cvn::runtime::launch_process(spec);
        if (!child) co_return;
        std::ofstream(argv[1]) << child->pid() << "\n";
        rc = 0;
        ::pause();  // killed here by the test
      },
      [](std::exception_ptr) {});
  ioc.run();
  return rc;
}
