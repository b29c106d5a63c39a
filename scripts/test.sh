#!/usr/bin/env bash
# Sets up the machine, builds what the selected tests need and runs them.
# Arguments go to ctest. With a plain label (-L types, -L engine) only that
# label's test executables are built; otherwise everything is.
#
#   scripts/test.sh                 every test, in build/
#   scripts/test.sh -L transport    one area's tests
#   CVN_SANITIZE=1 scripts/test.sh  with AddressSanitizer and UBSan, in build-sanitize/
#   CVN_FUZZ=1 scripts/test.sh      and then the fuzz targets (scripts/fuzz.sh)
#
# Under CI=true (.ci/run): the sanitizer build (build type Sanitize: -O0, line
# tables only), warnings are errors, every test, then every fuzz target briefly.
# Each phase reports its wall and CPU time.
#
# The latest CI run's figures are in the README ("Building by hand").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

# tests-<label> targets for the plain labels among the ctest arguments; none
# when no label is given or one is a pattern, which means: build everything.
selected_label_targets() {
  local labels=() arg next=""
  for arg in "$@"; do
    if [[ -n "$next" ]]; then
      labels+=("$arg")
      next=""
      continue
    fi
    case "$arg" in
      -L | --label-regex) next=1 ;;
      --label-regex=*) labels+=("${arg#--label-regex=}") ;;
    esac
  done
  local label
  for label in "${labels[@]}"; do
    [[ "$label" =~ ^[A-Za-z0-9_]+$ ]] || return 0
  done
  for label in "${labels[@]}"; do
    printf 'tests-%s\n' "$label"
  done
}

phase "set-up" "$here/setup.sh"

mapfile -t targets < <(selected_label_targets "$@")
# A whole CI run builds the benchmarks (compiled, never measured here) and
# the fuzz targets beside the tests, at the lowest priority, on the cores
# the tests leave idle while they wait on engines and sockets.
beside_tests=0
if in_ci && ((${#targets[@]} == 0)); then
  beside_tests=1
  phase "configure" configure_build -DCVN_BENCH_IN_ALL=OFF
else
  phase "configure" configure_build
fi
if ((${#targets[@]} > 0)); then
  # A label that names no test executable selects nothing to build.
  known="$(cmake --build "$build_dir" --target help)"
  wanted=()
  for t in "${targets[@]}"; do
    grep -q "^$t:" <<<"$known" && wanted+=("$t")
  done
  if ((${#wanted[@]} == 0)); then
    die "no tests carry the label(s) ${targets[*]#tests-}"
  fi
  phase "build" build "${wanted[@]}"
else
  phase "build" build
fi

beside_pid=""
if ((beside_tests)); then
  beside_log="$build_dir/beside-tests.log"
  nice -n 19 bash -c 'cmake --build "$1" -j "$2" --target benchmarks && CVN_FUZZ_STEP=build "$3"' _ \
    "$build_dir" "$(jobs)" "$here/fuzz.sh" >"$beside_log" 2>&1 &
  beside_pid=$!
  trap 'if [[ -n "$beside_pid" ]]; then pkill -P "$beside_pid" 2>/dev/null; kill "$beside_pid" 2>/dev/null; fi' EXIT
fi

phase "tests" ctest --test-dir "$build_dir" --output-on-failure -j "$(jobs)" "$@"

if ((beside_tests)); then
  if ! phase "waiting for the benchmarks and fuzz targets built beside the tests" wait "$beside_pid"; then
    beside_pid=""
    tail -n 80 "$beside_log" >&2
    die "the benchmarks or the fuzz targets did not build (log: $beside_log)"
  fi
  beside_pid=""
  grep '^corvandel: fuzz build took' "$beside_log" >&2 || true
  CVN_FUZZ_STEP=run "$here/fuzz.sh"
elif in_ci || [[ "${CVN_FUZZ:-0}" == 1 ]]; then
  "$here/fuzz.sh"
fi
