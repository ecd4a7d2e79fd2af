# The ShadowSocks connectivity test asks the server to open a connection to this host and
# port and send an HTTP "HEAD /" request to it; any answer proves cipher and password. A
# release build names a host that every server reaches; the default stays on the machine.
set(VELTO_SS_PROBE_HOST "127.0.0.1" CACHE STRING "Host the ShadowSocks connectivity test asks the server to reach")
set(VELTO_SS_PROBE_PORT "80" CACHE STRING "TCP port of the connectivity test's host (HTTP)")
# The local proxy waits at most this long for the ShadowSocks helper program to listen.
set(VELTO_SS_START_TIMEOUT_MS "5000" CACHE STRING "Time the local ShadowSocks proxy may take to start")
