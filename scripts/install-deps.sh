#!/usr/bin/env bash
# Installs every Debian package the project needs (Debian 12). Run as root.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libtiff-dev libexpat1-dev nlohmann-json3-dev
  python3 python3-dev python3-numpy python3-tifffile python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  clang-14 libclang-rt-14-dev
  locales  # localedef and the locale sources: tests generate a decimal-comma locale
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi
