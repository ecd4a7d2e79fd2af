#!/usr/bin/env bash
# Sets up, builds and starts the client. Without a display it runs under Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
build=${VELTO_BUILD_DIR:-$top/build}
bin="$build/bin"
if [ -x "$top/scripts/demo-services.sh" ]; then
    # The local demo service the client talks to.
    source "$top/scripts/demo-services.sh"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting kivo under Xvfb (a virtual display)."
    exec xvfb-run -a "$bin/kivo" "$@"
fi
exec "$bin/kivo" "$@"
