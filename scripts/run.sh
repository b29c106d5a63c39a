#!/usr/bin/env bash
# Sets up the machine, builds the program into build/ and runs it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

"$here/setup.sh"
CVN_SANITIZE="${CVN_SANITIZE:-0}" configure_and_build
exec "$build_dir/bin/corvandel" "$@"
