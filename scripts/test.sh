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
ctest --output-on-failure --parallel "$jobs" --timeout 600
