#!/usr/bin/env bash
# Installs what is needed, builds the library and shows its three formats:
# writes a small multi-dimensional Qx5 file (two time points of three Z
# planes, two channels) through the library's write path and a plain TIFF
# file through its TIFF device, installs the Python package qx5 into a virtual
# environment and reads both files back with QX5Reader; then writes a small
# JSON image set (a document and its TIFF frame files) through the image-file
# facade and reads it back through the facade (examples/make_set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=/usr/bin/python3   # Debian's interpreter, the one with numpy
BUILD="$PWD/build/release"
DEMO="$PWD/build/demo"

# The same configuration as scripts/test.sh (scripts/lib.sh), so both share
# build/release.
bash scripts/build-release.sh make_qx5 make_tiff make_set qx5_latest
mkdir -p "$DEMO"
"$BUILD/examples/make_qx5" "$DEMO/example.qx5"
"$BUILD/examples/make_tiff" "$DEMO/example.tif"

# The package installs offline from the checkout, its extension taken from
# the build above.
$PY -m venv --system-site-packages "$DEMO/venv"
QX5_CMAKE_BUILD_DIR="$BUILD" PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$DEMO/venv/bin/python" -m pip install --no-build-isolation -q .
(cd "$DEMO" && "$DEMO/venv/bin/python" "$OLDPWD/examples/read_qx5.py" example.qx5)
# QX5Reader opens a TIFF path too (the C interface picks the device by the
# extension); a TIFF device reads its frames through the library.
echo
(cd "$DEMO" && "$DEMO/venv/bin/python" "$OLDPWD/examples/read_qx5.py" example.tif)

# The Python module reads Qx5 and TIFF files; a set is written and read in C++.
echo
rm -rf "$DEMO/set"
"$BUILD/examples/make_set" "$DEMO/set"
