# Shared settings of the set-up, run and test scripts. Sourced, not run.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${CVN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvandel}"
build_dir="$repo_root/build"

log() { printf 'corvandel setup: %s\n' "$*" >&2; }
die() { printf 'corvandel setup: error: %s\n' "$*" >&2; exit 1; }

jobs() { nproc 2>/dev/null || echo 2; }

# Configures build/ (once, or again when the options change).
# Arguments: further cmake settings (-DNAME=VALUE).
configure_build() {
  local sanitize=OFF
  if [[ "${CVN_SANITIZE:-}" == 1 || ( -z "${CVN_SANITIZE:-}" && "${CI:-}" == true ) ]]; then
    sanitize=ON
  fi
  cmake -S "$repo_root" -B "$build_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE="${CVN_BUILD_TYPE:-RelWithDebInfo}" \
    -DCVN_SANITIZE="$sanitize" \
    -DCVN_ENGINE_DIR="$cache_root/engine/current" "$@" >/dev/null
}

# Configures build/ and builds everything.
configure_and_build() {
  configure_build "$@"
  cmake --build "$build_dir" -j "$(jobs)"
}
