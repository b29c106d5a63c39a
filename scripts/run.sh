#!/usr/bin/env bash
# Sets up the machine, builds the program into build/ and runs it.
set -euo pipefail
# The program runs from the plain build unless CVN_SANITIZE=1 asks otherwise.
export CVN_SANITIZE="${CVN_SANITIZE:-0}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

"$here/setup.sh"
configure_and_build corvandel engine
exec "$build_dir/bin/corvandel" "$@"
