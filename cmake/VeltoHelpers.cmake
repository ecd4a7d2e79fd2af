# velto_add_qtest(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#                 [TIMEOUT <seconds>] [ENV <VAR=value...>])
# A QtTest executable registered with CTest. Every test gets its own HOME and XDG
# folders under the build tree, so settings, data folders and lock files never leak
# between tests or into the user's own.
function(velto_add_qtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt5::Test Qt5::Core velto_testsupport ${T_LIBS})
    set(home ${CMAKE_BINARY_DIR}/testhome/${T_NAME})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${home};XDG_CONFIG_HOME=${home}/config;XDG_DATA_HOME=${home}/data;XDG_CACHE_HOME=${home}/cache;XDG_RUNTIME_DIR=${home}/run;VELTO_TEST_HOME=${home};VELTO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
    # The folders must exist before the test starts; 0700 as a user's runtime folder is.
    file(MAKE_DIRECTORY ${home}/config ${home}/data ${home}/cache ${home}/run)
    file(CHMOD_RECURSE ${home} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# velto_export_header(<target> <MACRO_PREFIX>): the export macro of a shared library.
function(velto_export_header target prefix)
    target_compile_definitions(${target} PRIVATE ${prefix}_LIBRARY)
endfunction()

# velto_add_subdirectories(): adds every subfolder of the current folder that has a
# CMakeLists.txt, in name order, so a new component needs no edit of its parent.
function(velto_add_subdirectories)
    file(GLOB _dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _dirs)
    foreach(d ${_dirs})
        if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
            add_subdirectory(${d})
        endif()
    endforeach()
endfunction()
