#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the example that writes
# and reads a file through the byte devices.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=/usr/bin/python3   # Debian's interpreter, the one with numpy

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOV_BUILD_BENCH=ON -DPython3_EXECUTABLE=$PY
cmake --build build/release -j"$(nproc)" --target byte_devices
mkdir -p build/demo
build/release/examples/byte_devices build/demo/byte_devices.bin
