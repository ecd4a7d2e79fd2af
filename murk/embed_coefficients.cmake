# cmake -DINPUT=<table file> -DOUTPUT=<source file> -P embed_coefficients.cmake
# Turns the 65,536-byte coefficient table into a C++ source that defines it.
file(SIZE "${INPUT}" _size)
if(NOT _size EQUAL 65536)
    message(FATAL_ERROR "${INPUT}: a Murk coefficient table has 65536 bytes, this one has ${_size}")
endif()
file(READ "${INPUT}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from the Murk coefficient table file. Do not edit.\n#include <cstdint>\nnamespace QMurk {\nextern const uint8_t kMurkCoefficientTable[65536];\nalignas(64) const uint8_t kMurkCoefficientTable[65536] = {\n${_bytes}};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
