# Names of the program (see app/main.cpp). The domain names the service's web site.
set(VELTO_ORGANIZATION_DOMAIN "kivo.localhost" CACHE STRING "Organisation domain: the service's web-site domain")
set(VELTO_APPLICATION_ID "localhost.kivo.client" CACHE STRING "Reverse-domain identifier of the program")
