#!/usr/bin/env bash
# Fuzzes the library's readers with libFuzzer (clang-14, AddressSanitizer and
# UBSan), starting from the stored corpus of each target.
#   scripts/fuzz.sh <target|all> <seconds> [flag...]
#                                 fuzz each target for <seconds>; the flags
#                                 go to libFuzzer after the defaults below,
#                                 and a flag given again wins (-rss_limit_mb=1024)
#   scripts/fuzz.sh seeds <target|all>       rewrite the stored corpus of targets
#                                            that have a seed program
# A target x is tests/fuzz/fuzz_x.cpp; its stored corpus is tests/fuzz/corpus/x.
# A target tests/fuzz/fuzz_x.py (the Python package's) is a mutation driver of
# its own, run on the Release build's package; it takes libFuzzer's -timeout,
# -rss_limit_mb, -seed and -runs and starts from its corpus and the Qx5
# device's.
# New inputs go to build/fuzz/corpus/x, crashes to build/fuzz/artifacts/x-*;
# a crashing input worth keeping is minimised (-minimize_crash=1) and stored
# as tests/fuzz/corpus/x/found-<what it shows>, which `seeds` keeps.
# TOV_JOBS limits the parallel compile jobs (scripts/lib.sh; default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TOV_FUZZ_BUILD:-build/fuzz}
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 2 ] || usage
[ "$1" != seeds ] || [ $# -eq 2 ] || usage

all_targets() { ls tests/fuzz/fuzz_*.cpp tests/fuzz/fuzz_*.py | sed 's|.*/fuzz_\(.*\)\.[a-z]*$|\1|'; }
pick() {
  if [ "$1" = all ]; then all_targets
  elif [ -f "tests/fuzz/fuzz_$1.cpp" ] || [ -f "tests/fuzz/fuzz_$1.py" ]; then echo "$1"
  else echo "unknown fuzz target: $1 (have: $(all_targets | tr '\n' ' '))" >&2; exit 2
  fi
}

source scripts/lib.sh

# The Python targets run on the Release build's package and its fixture writer.
is_python() { [ -f "tests/fuzz/fuzz_$1.py" ]; }
python_target() {
  local t=$1
  shift
  tov_configure_release >/dev/null
  tov_build build/release qx5_latest qx5_fixture_writer
  OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/release/python \
    QX5_FIXTURE_WRITER=build/release/tests/python/qx5_fixture_writer "$PY" "tests/fuzz/fuzz_$t.py" "$@"
}

if [ "$1" = seeds ]; then
  # Seed programs are plain programs: the normal build has them.
  tov_configure_release >/dev/null
  for t in $(pick "$2"); do
    if is_python "$t"; then
      find "tests/fuzz/corpus/$t" -type f ! -name 'found-*' -delete 2>/dev/null || true
      python_target "$t" seeds "tests/fuzz/corpus/$t"
      continue
    fi
    grep -q "tov_fuzz_target($t SEEDS" tests/fuzz/CMakeLists.txt || { echo "$t: no seed program"; continue; }
    tov_build build/release "${t}_seeds"
    # Inputs found by fuzzing (found-*) stay; the seeds are written anew.
    mkdir -p "tests/fuzz/corpus/$t"
    find "tests/fuzz/corpus/$t" -type f ! -name 'found-*' -delete
    "build/release/tests/fuzz/${t}_seeds" "tests/fuzz/corpus/$t"
  done
  exit 0
fi

TARGETS=$(pick "$1")
SECONDS_TO_RUN=$2
shift 2
EXTRA_FLAGS=("$@")
status=0
NATIVE=""
for t in $TARGETS; do
  if ! is_python "$t"; then NATIVE="$NATIVE $t"; continue; fi
  mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts"
  echo "== fuzz_$t for ${SECONDS_TO_RUN}s"
  python_target "$t" fuzz "$SECONDS_TO_RUN" "$BUILD/corpus/$t" "$BUILD/artifacts/$t-" \
    "tests/fuzz/corpus/$t" tests/fuzz/corpus/qx5_device "${EXTRA_FLAGS[@]}" || status=1
done
TARGETS=$NATIVE
[ -n "$TARGETS" ] || exit $status
# Debug keeps the assertions; -O1 is the level libFuzzer is made for (a third
# of the time per input of -O0 under the sanitizers).
tov_configure "$BUILD" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DTOV_BUILD_FUZZ=ON -DTOV_SANITIZE=ON -DTOV_BUILD_TESTS=OFF -DTOV_BUILD_PYTHON=OFF >/dev/null
tov_build "$BUILD" $(for t in $TARGETS; do echo "fuzz_$t"; done)

for t in $TARGETS; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus" "$BUILD/artifacts"
  echo "== fuzz_$t for ${SECONDS_TO_RUN}s"
  # rss_limit and malloc_limit turn an allocation on a file's say-so into a
  # finding; close_fd_mask=1 keeps the legacy library's messages off the log.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/tests/fuzz/fuzz_$t" "$corpus" "tests/fuzz/corpus/$t" \
    -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$t-" "${EXTRA_FLAGS[@]}" || status=1
done
exit $status
