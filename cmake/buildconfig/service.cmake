# The VPN system service: where it listens, where it keeps its state and which programs it runs.
set(VELTO_SERVICE_PORT "8316" CACHE STRING "TCP port of the VPN system service on 127.0.0.1")
set(VELTO_SERVICE_STATE_DIR "/var/lib/veltovpnserv" CACHE PATH "Root-owned 0700 state folder of the VPN system service")
set(VELTO_SERVICE_OPENVPN_PROGRAM "/usr/sbin/openvpn" CACHE FILEPATH "OpenVPN program started by the VPN system service")
set(VELTO_SERVICE_NFT_PROGRAM "/usr/sbin/nft" CACHE FILEPATH "nftables program used for the kill switch")
