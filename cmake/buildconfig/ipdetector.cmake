# The IP echo of the detectors: plain HTTP to the tunnel anchor's address (web.cmake).
set(VELTO_IPDETECTOR_PORT "80" CACHE STRING "HTTP port of the IP echo on the tunnel anchor address")
set(VELTO_IPDETECTOR_TIMEOUT_MS "30000" CACHE STRING "Transfer time-out of one IP echo request")
