#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each on its committed seeds, then for a
# few seconds of fuzzing, so that no target can stop building or fail its own seeds
# unseen. Skips (exit 0, with the reason) where clang is not installed.
#
#   scripts/fuzz.sh [SECONDS_EACH]      (default 10; BUILD_DIR picks the build, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: skipped, clang++ is not installed (Debian: clang)"
  exit 0
fi
# Only the libraries and the targets: the tests and benchmarks are built elsewhere.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCAPVOX_FUZZ=ON -DCAPVOX_TESTS=OFF -DCAPVOX_BENCH=OFF \
  "${@:2}" >/dev/null
cmake --build "$build" --target capvox_fuzzers -j "$jobs"

targets=(fuzz/corpus/*/)
status=0
for dir in "${targets[@]}"; do
  name=$(basename "$dir")
  exe=$build/bin/$name
  [ -x "$exe" ] || { echo "fuzz: $name has seeds but no target was built"; status=1; continue; }
  # Work in a folder of its own: a failing input is written to the current folder.
  run=$build/runs/$name
  mkdir -p "$run"
  # -runs=0 runs every seed once and stops; then the seeds grow for a few seconds in the
  # build tree's copy of the corpus.
  if ! (cd "$run" && "$OLDPWD/$exe" -runs=0 "$OLDPWD/$dir" >seeds.log 2>&1); then
    echo "fuzz: $name fails on its seeds:"; tail -n 30 "$run/seeds.log"; status=1; continue
  fi
  if ! (cd "$run" && "$OLDPWD/$exe" -max_total_time="$seconds" -timeout=25 \
          "$OLDPWD/$build/corpus/$name" >fuzz.log 2>&1); then
    echo "fuzz: $name failed within $seconds s:"; tail -n 30 "$run/fuzz.log"; status=1; continue
  fi
  echo "fuzz: $name passes its $(find "$dir" -type f | wc -l) seeds and $seconds s of fuzzing"
done
exit "$status"
