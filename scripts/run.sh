#!/usr/bin/env bash
# Installs what is needed, builds and starts the desktop engine on a default workspace.
# Arguments are passed to the engine (see --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOR_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-dependencies.sh"
if [ -f "$root/SornEngine/source/main.cpp" ]; then
    KOR_BUILD_DIR="$build" KOR_TARGETS=sornengine bash "$root/scripts/build.sh"
    exec "$build/SornEngine/sornengine" "$@"
fi
KOR_BUILD_DIR="$build" KOR_TARGETS=KorLib bash "$root/scripts/build.sh"
echo "Built $build/Kor/libKorLib.so. The engine program is not part of this build yet."
