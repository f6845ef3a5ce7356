#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KOR_BUILD_DIR). Every script builds through
# here with the same options (tests, benchmarks and warnings as errors included), so that whichever runs
# first, the others find nothing to recompile, and ccache gives other clones the same
# compilations. Extra arguments go to CMake's configure step after those, e.g. -DKOR_SANITIZE=ON
# (use a separate KOR_BUILD_DIR for that).
# Compilations go through ccache when it is installed (cmake/Ccache.cmake).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOR_BUILD_DIR:-$root/build}"
jobs="${KOR_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DKOR_BUILD_TESTS=ON -DKOR_BUILD_BENCHMARKS=ON -DKOR_WARNINGS_AS_ERRORS=ON "$@"
# KOR_TARGETS names the targets to build (all when unset).
targets=()
for target in ${KOR_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" --parallel "$jobs" "${targets[@]}"
