#!/usr/bin/env bash
# Installs what is needed, builds the library, writes a small multi-dimensional
# Qx5 file (two time points of three Z planes, two channels) through the
# library's write path, installs the Python package qx5 into a virtual
# environment and reads the file back with QX5Reader.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=/usr/bin/python3   # Debian's interpreter, the one with numpy
BUILD="$PWD/build/release"
DEMO="$PWD/build/demo"

# The same configuration as scripts/test.sh (scripts/lib.sh), so both share
# build/release.
bash scripts/build-release.sh make_qx5 qx5_latest
mkdir -p "$DEMO"
"$BUILD/examples/make_qx5" "$DEMO/example.qx5"

# The package installs offline from the checkout, its extension taken from
# the build above.
$PY -m venv --system-site-packages "$DEMO/venv"
QX5_CMAKE_BUILD_DIR="$BUILD" PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$DEMO/venv/bin/python" -m pip install --no-build-isolation -q .
(cd "$DEMO" && "$DEMO/venv/bin/python" "$OLDPWD/examples/read_qx5.py" example.qx5)
