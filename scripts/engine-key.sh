#!/usr/bin/env bash
# Prints the key of what makes an engine build specific to this machine. The
# engine is compiled with native CPU flags (-march=native), so the key is a
# digest of the macros the compiler predefines for that target: the
# instruction-set extensions it may use, the CPU it tunes for and its own
# version. Two machines with the same key can share an engine build.
#
# The engine is built with the system compiler `cc`, so the key asks it too,
# whatever CC says.
set -euo pipefail
cc -march=native -dM -E -x c /dev/null | LC_ALL=C sort | sha256sum | cut -c1-16
