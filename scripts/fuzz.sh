#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# briefly (CVN_FUZZ_SECONDS each, default 20; under CI=true the targets share
# CVN_FUZZ_BUDGET seconds of wall time, default 90, at least 2 s each, so
# new targets do not lengthen the CI run), as many at once as there are cores,
# starting from its seed inputs in fuzz/seeds/<area>_<name>/ where there are
# any. A crash fails, and so does an input that makes a target allocate more
# than CVN_FUZZ_MALLOC_MB in one piece (default 256) or grow past
# CVN_FUZZ_RSS_MB (default 512): a reader whose input can announce a size
# must not allocate it. The fuzz build compiles only the
# libraries the targets link: the areas' coroutine-free codec libraries and
# the plain libraries below them. Under CI=true its warnings are errors.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

fuzz_build="$repo_root/build-fuzz"

if ! compgen -G "$repo_root/fuzz/*_fuzz.cpp" >/dev/null; then
  exit 0
fi

if [[ -n "${CVN_FUZZ_SECONDS:-}" ]]; then
  seconds="$CVN_FUZZ_SECONDS"
elif in_ci; then
  count=$(compgen -G "$repo_root/fuzz/*_fuzz.cpp" | wc -l)
  seconds=$(( ${CVN_FUZZ_BUDGET:-90} * $(jobs) / count ))
  ((seconds >= 2)) || seconds=2
else
  seconds=20
fi

build_fuzzers() {
  local werror=OFF launcher
  in_ci && werror=ON
  mapfile -t launcher < <(compiler_launcher_args)
  CC=clang CXX=clang++ cmake -S "$repo_root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCVN_BUILD_FUZZ=ON -DCVN_BUILD_TESTS=OFF -DCVN_BUILD_BENCH=OFF -DCVN_WERROR="$werror" \
    "${launcher[@]}" >/dev/null
  cmake --build "$fuzz_build" -j "$(jobs)" --target fuzzers
}

# Runs one target in a folder of its own; its log is kept only on failure.
run_one() {
  local bin="$1" work
  work="$(mktemp -d)"
  # New inputs go to a corpus of the run's own; the seeds are only read.
  local corpus=("$work/corpus") seeds
  mkdir "$work/corpus"
  seeds="$repo_root/fuzz/seeds/$(basename "$bin" | sed 's/^fuzz_//')"
  [[ -d "$seeds" ]] && corpus+=("$seeds")
  if (cd "$work" && "$bin" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 \
      -rss_limit_mb="${CVN_FUZZ_RSS_MB:-512}" -malloc_limit_mb="${CVN_FUZZ_MALLOC_MB:-256}" "${corpus[@]}" \
      >"$work/log" 2>&1); then
    rm -rf "$work"
    return 0
  fi
  tail -n 60 "$work/log" >&2
  printf 'corvandel fuzz: %s failed; its log: %s/log\n' "$(basename "$bin")" "$work" >&2
  return 1
}

run_all() {
  local slots running=0 failed=0 bin
  slots="$(jobs)"
  for bin in "$fuzz_build"/fuzz/fuzz_*; do
    [[ -x "$bin" ]] || continue
    if ((running >= slots)); then
      wait -n || failed=1
      running=$((running - 1))
    fi
    printf 'corvandel fuzz: %s for %ss\n' "$(basename "$bin")" "$seconds" >&2
    run_one "$bin" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  ((failed == 0)) || die "a fuzz target failed"
}

# CVN_FUZZ_STEP=build or run does only that half (CI builds the targets
# beside the tests and runs them after); anything else does both.
case "${CVN_FUZZ_STEP:-}" in
  build) phase "fuzz build" build_fuzzers ;;
  run) phase "fuzz runs" run_all ;;
  *)
    phase "fuzz build" build_fuzzers
    phase "fuzz runs" run_all
    ;;
esac
