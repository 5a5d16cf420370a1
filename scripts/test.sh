#!/usr/bin/env bash
# Installs what is needed, checks the formatting, then builds and runs every
# test, warnings as errors:
#   1. the normal build (g++, Release): the C++ suites, the checks over the
#      tree and the library, the replays of the stored fuzz corpora and the
#      Python tests;
#   2. AddressSanitizer + UBSan (g++, Debug): the same, the Python tests with
#      the sanitizer runtime preloaded into Debian's interpreter;
#   3. ThreadSanitizer (clang-14): the C++ suites (the tests labelled "suite"
#      by tests/CMakeLists.txt, built by its target tov_suites), whose thread
#      tests run the worker-thread row copies and the legacy library's shared
#      state.
# The locale tests fail here instead of skipping: install-deps.sh generates
# the decimal-comma locale they need. So do the tests that need root (this
# script runs as root) to make a user of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/lib.sh
export TOV_REQUIRE_LOCALES=1
export TOV_REQUIRE_ROOT=1
START=$SECONDS
step() { echo "== $1 (at $((SECONDS - START)) s)"; }

step "format check"
tov_check_format

step "release build"
tov_configure_release
tov_build build/release
ctest --test-dir build/release --output-on-failure -j"$TOV_JOBS"

# The Python tests of this build get their sanitizer settings (the preload and
# the suppressions of CPython's own leaks) from tests/python/CMakeLists.txt.
step "AddressSanitizer + UBSan build"
tov_configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON
tov_build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$TOV_JOBS"

step "ThreadSanitizer build"
TSAN=-fsanitize=thread
tov_configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=$TSAN -DCMAKE_CXX_FLAGS=$TSAN -DCMAKE_EXE_LINKER_FLAGS=$TSAN -DCMAKE_SHARED_LINKER_FLAGS=$TSAN \
  -DTOV_BUILD_PYTHON=OFF -DTOV_BUILD_BENCH=OFF
tov_build build/tsan tov_suites
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure -j"$TOV_JOBS" -L '^suite$'
step "all passed"
