#!/usr/bin/env bash
# Sets up the machine, builds everything into build/ and runs every test.
# Extra arguments go to ctest (for example: -L transport, -R Frame).
# Under CI=true the build uses AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

"$here/setup.sh"
configure_and_build
"$here/fuzz.sh"
ctest --test-dir "$build_dir" --output-on-failure -j "$(jobs)" "$@"
