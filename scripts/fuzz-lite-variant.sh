#!/usr/bin/env bash
# Builds the lite-variant reader's libFuzzer target with clang-14 (ASan + UBSan),
# seeds a corpus from the lite-variant writer and fuzzes for 60 s (or $1 s).
#   scripts/fuzz-lite-variant.sh [seconds] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
BUILD=${2:-build/fuzz}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTOV_BUILD_FUZZ=ON -DTOV_SANITIZE=ON -DTOV_BUILD_TESTS=OFF -DTOV_BUILD_PYTHON=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$BUILD" -j"$(nproc)" --target fuzz_lite_variant lite_variant_corpus

SEEDS="$BUILD/tests/fuzz/corpus-lite-variant-seeds"
CORPUS="$BUILD/tests/fuzz/corpus-lite-variant"
mkdir -p "$CORPUS"
"$BUILD/tests/fuzz/lite_variant_corpus" "$SEEDS"

# rss_limit and malloc_limit turn an allocation on a file's say-so into a finding.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/tests/fuzz/fuzz_lite_variant" "$CORPUS" "$SEEDS" \
  -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
  -artifact_prefix="$BUILD/tests/fuzz/"
