# The server catalogue's database. The password is the key of the encrypted database file
# (used only when an encrypting SQLite driver is present); it must stay the same from run to
# run, or the file is discarded and rebuilt. A release build sets its own.
set(VELTO_SERVERS_DB_PASSWORD "LocalServerListDbPassword000" CACHE STRING "Key of the encrypted server database (28 printable ASCII characters)")
# The domain of the catalogue's automatic-choice row: a fixed name no real server can carry.
set(VELTO_SERVERS_RANDOM_DOMAIN "random-server.kivo.invalid" CACHE STRING "Pseudo-domain of the server list's Random row")
string(LENGTH "${VELTO_SERVERS_DB_PASSWORD}" _velto_servers_pw_len)
string(FIND "${VELTO_SERVERS_DB_PASSWORD}" "\\" _velto_servers_pw_bs)
if(NOT _velto_servers_pw_len EQUAL 28 OR NOT VELTO_SERVERS_DB_PASSWORD MATCHES "^[ -~]+$"
   OR NOT _velto_servers_pw_bs EQUAL -1)
    message(FATAL_ERROR "VELTO_SERVERS_DB_PASSWORD must be 28 printable ASCII characters without a backslash")
endif()
if(VELTO_SERVERS_RANDOM_DOMAIN STREQUAL "")
    message(FATAL_ERROR "VELTO_SERVERS_RANDOM_DOMAIN must not be empty")
endif()
