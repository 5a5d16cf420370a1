# Sourced by the scripts of this folder (after cd to the checkout): the one
# way they configure a build, and the checks they share.
#   tov_configure DIR [cmake arguments...]   configure DIR with Ninja, Debian's
#       Python, warnings as errors and, when there is one, the compiler cache
#   tov_configure_release                    build/release, the Release build
#       with the benchmarks that test.sh, build-release.sh and fuzz.sh share
#   tov_build DIR [targets...]               build them (all by default)
#   tov_check_format                         fail on a tracked C/C++ source that
#       clang-format 14 would change
# TOV_JOBS sets the build's parallelism (default: every core).

PY=/usr/bin/python3   # Debian's interpreter, the one with numpy
TOV_JOBS=${TOV_JOBS:-$(nproc)}

# A compiler cache keyed on paths relative to the checkout, so that a fresh
# clone in another folder reuses earlier compilations on the same machine.
TOV_LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  TOV_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

tov_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTOV_WERROR=ON -DPython3_EXECUTABLE="$PY" "${TOV_LAUNCHER[@]}" "$@"
}

tov_configure_release() {
  tov_configure build/release -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_BENCH=ON
}

tov_build() {
  local dir=$1
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$dir" -j"$TOV_JOBS" "${targets[@]}"
}

tov_check_format() {
  local format=clang-format-14
  command -v "$format" >/dev/null 2>&1 || { echo "$format is missing (scripts/install-deps.sh installs it)" >&2; return 1; }
  if ! git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 "$format" --dry-run -Werror; then
    echo "the files above are not formatted: $format -i FILE (the style is .clang-format)" >&2
    return 1
  fi
}
