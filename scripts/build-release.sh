#!/usr/bin/env bash
# Configures and builds build/release, the Release configuration with the
# benchmarks that scripts/test.sh also uses, warnings as errors, through the
# shared compiler cache when there is one. Arguments name targets (default:
# everything); TOV_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
tov_configure_release
tov_build build/release "$@"
