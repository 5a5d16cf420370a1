#!/usr/bin/env bash
# Builds the Release configuration and runs every benchmark of bench/: each
# Google Benchmark program, then the Python reader benchmarks (among them
# python_threads.py, whose ratios are speed-ups of threads over one
# thread: above 1 is faster). Each other one prints
# its time ratios against a baseline measured in the same run (below 1 is
# faster than the baseline). Arguments go to every Google Benchmark program,
# e.g. --benchmark_min_time=0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-release.sh
for program in build/release/bench/bench_*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@"
done
for script in bench/*.py; do
  echo "== $(basename "$script")"
  /usr/bin/python3 "$script" build/release
done
