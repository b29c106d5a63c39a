# Shared settings of the set-up, run, test and fuzz scripts. Sourced, not run.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${CVN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/corvandel}"

log() { printf 'corvandel setup: %s\n' "$*" >&2; }
die() { printf 'corvandel setup: error: %s\n' "$*" >&2; exit 1; }

jobs() { nproc 2>/dev/null || echo 2; }

in_ci() { [[ "${CI:-}" == true ]]; }

# The sanitizer build is CI's, or asked for with CVN_SANITIZE=1.
sanitize_on() {
  [[ "${CVN_SANITIZE:-}" == 1 || ( -z "${CVN_SANITIZE:-}" && "${CI:-}" == true ) ]]
}

# The sanitizer build has a folder of its own, so switching between the two
# never rebuilds either from scratch.
if [[ -n "${CVN_BUILD_DIR:-}" ]]; then
  build_dir="$CVN_BUILD_DIR"
elif sanitize_on; then
  build_dir="$repo_root/build-sanitize"
else
  build_dir="$repo_root/build"
fi

# ccache when it is installed; never required.
compiler_launcher_args() {
  if command -v ccache >/dev/null; then
    printf '%s\n' -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
}

# Runs a command and then reports its wall and CPU time (children included), so
# CI logs show where the time goes: phase <name> <command...>
phase() {
  local name="$1"
  shift
  local TIMEFORMAT="corvandel: $name took %1R s (CPU: %1U s user, %1S s system)"
  time "$@"
}

# Configures $build_dir (once, or again when the options change).
# Arguments: further cmake settings (-DNAME=VALUE).
# A folder already configured with the very same settings is left as it is:
# its build runs CMake again by itself when a CMake file changes.
configure_build() {
  local sanitize=OFF werror=OFF build_type="${CVN_BUILD_TYPE:-RelWithDebInfo}"
  if sanitize_on; then
    sanitize=ON
    build_type="${CVN_BUILD_TYPE:-Sanitize}"
  fi
  # Warnings are errors under CI, unless CVN_WERROR=0|1 says otherwise.
  if [[ -n "${CVN_WERROR:-}" ]]; then
    [[ "$CVN_WERROR" == 1 ]] && werror=ON
  elif in_ci; then
    werror=ON
  fi
  local launcher
  mapfile -t launcher < <(compiler_launcher_args)
  local settings=(
    -DCMAKE_BUILD_TYPE="$build_type"
    -DCVN_SANITIZE="$sanitize" -DCVN_WERROR="$werror"
    -DCVN_ENGINE_DIR="$cache_root/engine/current"
    -DCVN_NPM_DIR="$cache_root/npm"
    "${launcher[@]}"
  )
  # A build on the libraries of another build folder (cmake/prebuilt.cmake).
  if [[ -n "${CVN_PREBUILT_LIBRARIES:-}" ]]; then
    settings+=(-DCVN_PREBUILT_LIBRARIES="$CVN_PREBUILT_LIBRARIES")
  fi
  settings+=("$@")
  local stamp="$build_dir/.corvandel-configured"
  local wanted
  wanted="$(printf '%s\n' "$repo_root" "${settings[@]}")"
  if [[ -f "$build_dir/build.ninja" && -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
    return 0
  fi
  rm -f "$stamp"
  cmake -S "$repo_root" -B "$build_dir" -G Ninja "${settings[@]}" >/dev/null
  printf '%s\n' "$wanted" >"$stamp"
}

# Builds the given targets of $build_dir (all without any).
build() {
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build_dir" -j "$(jobs)" "${targets[@]}"
}

# Configures $build_dir and builds the given targets (all without any).
configure_and_build() {
  configure_build
  build "$@"
}
