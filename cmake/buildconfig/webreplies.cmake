# The local demo service (tests/support/webservice, scripts/demo-services.sh). It serves
# only loopback addresses; its password is made at run time, never built in.
set(VELTO_DEMO_SERVICE_ADDRESS "127.0.0.1" CACHE STRING "Loopback address the demo web service listens on")
set(VELTO_DEMO_SERVICE_USER "demo" CACHE STRING "User name of the demo service's account")
