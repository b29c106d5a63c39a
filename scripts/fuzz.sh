#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# briefly (CVN_FUZZ_SECONDS, default 20), starting from its seed inputs in
# fuzz/seeds/<area>_<name>/ where there are any. A crash fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

fuzz_build="$repo_root/build-fuzz"
seconds="${CVN_FUZZ_SECONDS:-20}"

targets=$(find "$repo_root/fuzz" -name '*_fuzz.cpp' | wc -l)
if [[ "$targets" -eq 0 ]]; then
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$repo_root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCVN_BUILD_FUZZ=ON -DCVN_BUILD_TESTS=OFF -DCVN_BUILD_BENCH=OFF >/dev/null
cmake --build "$fuzz_build" -j "$(jobs)" --target fuzzers
for bin in "$fuzz_build"/fuzz/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name="$(basename "$bin")"
  work="$(mktemp -d)"
  printf 'corvandel fuzz: %s for %ss\n' "$name" "$seconds" >&2
  # New inputs go to a corpus of the run's own; the seeds are only read.
  corpus=("$work/corpus")
  mkdir "$work/corpus"
  seeds="$repo_root/fuzz/seeds/${name#fuzz_}"
  [[ -d "$seeds" ]] && corpus+=("$seeds")
  if ! (cd "$work" && "$bin" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "${corpus[@]}" \
      >"$work/log" 2>&1); then
    tail -n 60 "$work/log" >&2
    die "fuzz target $name failed"
  fi
  rm -rf "$work"
done
