#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOR_BUILD_DIR:-$root/build}"
jobs="${KOR_JOBS:-$(nproc)}"

bash "$root/scripts/install-dependencies.sh"
start=$(date +%s)
KOR_BUILD_DIR="$build" bash "$root/scripts/build.sh" "$@"
echo "Build took $(( $(date +%s) - start )) s."
cd "$build"
# One test more than there are jobs: many tests spend part of their time waiting for the engine's
# and the test scanner's timers, which leaves the CPUs idle at one test per job (on two CPUs,
# three at once keep them 92% busy instead of 78%).
ctest --output-on-failure --parallel "$((jobs + 1))" --timeout 600
