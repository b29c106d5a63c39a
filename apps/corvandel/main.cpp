// The Corvandel program. The desktop window and the node are not built yet;
// until they are, the program says so plainly and exits with a failure code
// rather than pretend to run.

#include <cstdio>

int main() {
  std::fputs(
      "corvandel: the desktop window and the node are not built yet.\n"
      "corvandel: this build has the engine set up and the test suite; see README.md.\n",
      stderr);
  return 2;
}
