# Murk tunnel library. The coefficient table must equal the one the servers encode with:
# a deployment points this at its servers' table (65,536 bytes).
set(QMURK_COEFFICIENT_TABLE "${CMAKE_SOURCE_DIR}/murk/data/murk_coefficients.bin" CACHE FILEPATH
    "Murk forward error correction coefficient table (65536 bytes)")
# The protocol's test server binds this address only.
set(MURK_TESTSERVER_BIND_ADDRESS "127.0.0.1" CACHE STRING "Address the Murk test server binds (loopback)")
