#!/usr/bin/env bash
# Installs every Debian package the project needs (Debian 12), and the
# decimal-comma locale the locale tests need. Run as root.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libtiff-dev libexpat1-dev nlohmann-json3-dev
  libtiff-tools  # tiffinfo and tiffcp read the TIFF files the library writes in the Python tests
  python3 python3-dev python3-numpy python3-tifffile python3-pytest python3-venv python3-pip python3-setuptools python3-wheel
  clang-14 libclang-rt-14-dev
  clang-format-14  # scripts/test.sh checks the formatting with it
  locales  # localedef and the locale sources, for the decimal-comma locale below
  # The file systems the write roads are tried on (tests/filesystems): exFAT
  # through FUSE on a loop device, sshfs to a server on the loopback, the FUSE overlay.
  exfat-fuse exfatprogs sshfs openssh-server openssh-client fuse3 fuse-overlayfs util-linux
)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi

# The tests of number texts under a locale whose decimal point is a comma
# need one installed (Debian installs none); scripts/test.sh makes them fail
# rather than skip without it.
COMMA_LOCALE=de_DE.UTF-8
# (No pipe into grep -q: under pipefail, locale -a cut short by it would fail.)
has_comma_locale() { grep -qix 'de_DE\.utf-\?8' <<<"$(locale -a 2>/dev/null)"; }
if ! has_comma_locale; then
  # localedef exits non-zero on warnings of the locale sources too: whether
  # the locale is there afterwards decides.
  $SUDO localedef -i de_DE -f UTF-8 "$COMMA_LOCALE" || true
  has_comma_locale || { echo "could not generate the locale $COMMA_LOCALE" >&2; exit 1; }
fi
