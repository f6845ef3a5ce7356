#!/usr/bin/env bash
# Installs what is needed, builds and starts the desktop engine on a default workspace. The
# engine is built in the build directory that scripts/test.sh uses, configured alike.
# Arguments are passed to the engine (see --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOR_BUILD_DIR:-$root/build}"

# The engine's port line is all that goes to standard output, so that a starting process can
# read it; the set-up talks on standard error.
bash "$root/scripts/install-dependencies.sh" >&2
KOR_BUILD_DIR="$build" KOR_TARGETS=sornengine bash "$root/scripts/build.sh" >&2
exec "$build/SornEngine/sornengine" "$@"
