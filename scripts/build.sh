#!/usr/bin/env bash
# Configures and builds the project (CMake + Ninja, Release) into ./build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" --parallel "$(nproc)"
