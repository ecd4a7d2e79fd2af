# qmurk_coefficient_source(<var>): a generated source, rebuilt whenever the table file
# named by the build setting QMURK_COEFFICIENT_TABLE changes, that defines the table.
function(qmurk_coefficient_source var)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/murk_coefficients_data.cpp)
    add_custom_command(OUTPUT ${_out}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${QMURK_COEFFICIENT_TABLE} -DOUTPUT=${_out}
                -P ${CMAKE_SOURCE_DIR}/murk/embed_coefficients.cmake
        DEPENDS ${QMURK_COEFFICIENT_TABLE} ${CMAKE_SOURCE_DIR}/murk/embed_coefficients.cmake
        COMMENT "Embedding the Murk coefficient table"
        VERBATIM)
    set(${var} ${_out} PARENT_SCOPE)
endfunction()
