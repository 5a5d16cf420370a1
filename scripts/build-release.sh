#!/usr/bin/env bash
# Configures and builds build/release, the Release configuration with the
# benchmarks that scripts/test.sh also uses, through the shared compiler
# cache when there is one. Arguments name targets (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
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
TARGETS=()
[ $# -gt 0 ] && TARGETS=(--target "$@")
cmake --build build/release -j"$(nproc)" "${TARGETS[@]}"
