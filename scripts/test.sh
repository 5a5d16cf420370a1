#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the normal build
# (C++ suites and the Python tests) and the AddressSanitizer + UBSan build.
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

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOV_BUILD_BENCH=ON -DPython3_EXECUTABLE=$PY "${LAUNCHER[@]}"
cmake --build build/release -j"$JOBS"
ctest --test-dir build/release --output-on-failure -j"$JOBS"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON \
  -DTOV_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$PY "${LAUNCHER[@]}"
cmake --build build/asan -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$JOBS"
