#!/usr/bin/env bash
# The local demo web service, started beside the client by scripts/run.sh (which sources
# this file). It listens on free loopback ports, writes its anchor list into the build
# folder and points the client's VmsFilePath setting at it; it stops when the client exits.
# Sourced or run directly; set VELTO_DEMO_PASSWORD_FILE to use a password file of your own
# (mode 0600), otherwise one is made in the build folder.

_demo_top=${top:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
_demo_build=${build:-${VELTO_BUILD_DIR:-$_demo_top/build}}
_demo_program="$_demo_build/bin/kivo-demo-service"
_demo_state="$_demo_build/demo-service"
_demo_settings="${XDG_CONFIG_HOME:-$HOME/.config}/Kivo Service/Kivo.conf"

_demo_start() {
    if [ ! -x "$_demo_program" ]; then
        echo "demo-services: $_demo_program is not built; the client keeps its own anchor list." >&2
        return 0
    fi
    local old_umask password_file i
    old_umask=$(umask)
    umask 077
    mkdir -p "$_demo_state"
    chmod 700 "$_demo_state"
    password_file=${VELTO_DEMO_PASSWORD_FILE:-$_demo_state/demo-password}
    if [ ! -s "$password_file" ]; then
        # A fresh random password, never a built-in one.
        head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$password_file"
        echo >>"$password_file"
    fi
    umask "$old_umask"
    rm -f "$_demo_state/ready"

    "$_demo_program" --state-dir "$_demo_state" --password-file "$password_file" \
        --client-settings "$_demo_settings" --exit-with-parent \
        >"$_demo_state/service.log" 2>&1 &
    _demo_pid=$!
    # The client exits through exec in run.sh, where --exit-with-parent stops the service;
    # the trap covers a shell that goes on after the client.
    trap '[ -n "${_demo_pid:-}" ] && kill "$_demo_pid" 2>/dev/null || true' EXIT

    for i in $(seq 1 300); do
        [ -f "$_demo_state/ready" ] && break
        if ! kill -0 "$_demo_pid" 2>/dev/null; then
            echo "demo-services: the demo service did not start:" >&2
            cat "$_demo_state/service.log" >&2
            _demo_pid=
            return 0
        fi
        sleep 0.1
    done
    if [ ! -f "$_demo_state/ready" ]; then
        echo "demo-services: the demo service did not get ready; see $_demo_state/service.log" >&2
        return 0
    fi
    echo "Demo web service on $(sed -n 's/^ports=//p' "$_demo_state/ready" | tr ',' ' ') (127.0.0.1);" \
         "anchor list $_demo_state/vms.xml."
    echo "Sign in as user \"demo\" with the password in $password_file."
}

_demo_start
