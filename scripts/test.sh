#!/usr/bin/env bash
# Sets up, builds and runs every test with CTest; non-zero when any test fails.
# Then builds the fuzz targets with clang and runs each for a short, bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VELTO_BUILD_DIR:-$top/build}
status=0
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?
if [ -z "${VELTO_SKIP_FUZZ:-}" ] && ls "$top"/fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
    "$top/scripts/fuzz.sh" || status=$?
fi
exit $status
