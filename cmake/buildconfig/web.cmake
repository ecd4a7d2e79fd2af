# Built-in endpoints of the web-service client. The defaults are loopback addresses so that
# no build of this project reaches beyond the machine; a release build sets the service's own.
set(VELTO_WEB_FALLBACK_ANCHOR_HOST "localhost" CACHE STRING "Host name of the anchor used when no anchor list yields one")
set(VELTO_WEB_FALLBACK_ANCHOR_PORT "443" CACHE STRING "Port of the fallback anchor")
set(VELTO_WEB_TUNNEL_ANCHOR_ADDRESS "127.0.0.1" CACHE STRING "IPv4 address of the anchor reached through the VPN tunnel")
set(VELTO_WEB_TUNNEL_ANCHOR_PORT "443" CACHE STRING "Port of the tunnel anchor")
set(VELTO_WEB_TUNNEL_ANCHOR_COMMON_NAME "*.kivo.localhost" CACHE STRING "Certificate common name the tunnel anchor presents")
set(VELTO_WEB_CLOUD_GATEWAY_KEY "LocalGatewayKey0000000000000000000000000" CACHE STRING "API key (40 letters and digits) sent to cloud gateway anchors")
set(VELTO_WEB_DNS_RESOLVERS "127.0.0.53:53;127.0.0.54:53" CACHE STRING "address:port list of resolvers whose TCP port tells whether the network is up")
set(VELTO_WEB_FIRST_ANCHOR_TIMEOUT_MS "4000" CACHE STRING "Inactivity time-out of the first anchor's IP echo")
set(VELTO_WEB_DNS_CHECK_TIMEOUT_MS "3000" CACHE STRING "Connect time-out of one resolver check")
set(VELTO_WEB_OTHER_ANCHOR_TIMEOUT_MS "10000" CACHE STRING "Inactivity time-out of the IP echo of every further anchor")
# Test builds may shorten the time-outs and point the built-in endpoints at local fixtures.
if(VELTO_BUILD_TESTS)
    set(VELTO_WEB_TEST_HOOKS_VALUE 1)
else()
    set(VELTO_WEB_TEST_HOOKS_VALUE 0)
endif()
