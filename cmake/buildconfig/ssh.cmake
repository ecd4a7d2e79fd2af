# SSH tunnel: the port on the VPN server's own loopback that every forwarded channel
# reaches (the server's OpenVPN in TCP mode behind its SSH service).
set(VELTO_SSH_TUNNEL_REMOTE_PORT "8292" CACHE STRING "Destination port of the SSH tunnel's channels on the server")
# Seconds an SSH tunnel may take to log in.
set(VELTO_SSH_TUNNEL_TIMEOUT "10" CACHE STRING "Login time-out of an SSH tunnel, in seconds")
