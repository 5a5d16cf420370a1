#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test, warnings as errors:
#   1. the normal build (g++, Release): the C++ suites, the replays of the
#      stored fuzz corpora and the Python tests;
#   2. AddressSanitizer + UBSan (g++, Debug): the same, the Python tests with
#      the sanitizer runtime preloaded into Debian's interpreter;
#   3. ThreadSanitizer (clang-14): the C++ suites, whose thread tests run the
#      worker-thread row copies and the legacy library's shared state.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=$(nproc)
PY=/usr/bin/python3   # Debian's interpreter, the one with numpy
# A compiler cache keyed on paths relative to the checkout, so that a fresh
# clone in another folder reuses earlier compilations on the same machine.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
COMMON=(-G Ninja -DTOV_WERROR=ON -DPython3_EXECUTABLE=$PY "${LAUNCHER[@]}")
START=$SECONDS
step() { echo "== $1 (at $((SECONDS - START)) s)"; }

step "release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_BENCH=ON "${COMMON[@]}"
cmake --build build/release -j"$JOBS"
ctest --test-dir build/release --output-on-failure -j"$JOBS"

# The Python tests of this build get their sanitizer settings (the preload and
# the suppressions of CPython's own leaks) from tests/python/CMakeLists.txt.
step "AddressSanitizer + UBSan build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON "${COMMON[@]}"
cmake --build build/asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$JOBS"

# Only the C++ suites: the install test links a program of its own, the fuzz
# replays and the Python tests run on one thread.
step "ThreadSanitizer build"
SUITES=(test_core test_legacy test_legacy_schemas test_metadata test_qx5 test_api test_tiff test_jsonset)
TSAN=-fsanitize=thread
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS=$TSAN -DCMAKE_CXX_FLAGS=$TSAN -DCMAKE_EXE_LINKER_FLAGS=$TSAN -DCMAKE_SHARED_LINKER_FLAGS=$TSAN \
  -DTOV_BUILD_PYTHON=OFF -DTOV_BUILD_BENCH=OFF "${COMMON[@]}"
cmake --build build/tsan -j"$JOBS" --target "${SUITES[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j"$JOBS" -E '^(install|python|fuzz)\.'
step "all passed"
