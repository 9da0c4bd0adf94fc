# Tests of a cross build. The end-to-end tests are the host build's (tools/test --all builds it
# first), each run as its own CTest test against this build's binary, through the emulator.
set(QUILLFEN_HOST_E2E ${PROJECT_SOURCE_DIR}/build/default/tests/quillfen_e2e
  CACHE FILEPATH "The end-to-end test program of the host build")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "no emulator for ${CMAKE_SYSTEM_PROCESSOR}: apt-get install qemu-user-static")
endif()

# One test per TEST_F of the end-to-end suite, named as in the host build.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_test.cpp QUILLFEN_E2E_LINES REGEX "^TEST_F\\(EndToEnd, ")
set(QUILLFEN_E2E_ENVIRONMENT
  "QUILLFEN_TEST_BINARY=$<TARGET_FILE:Quillfen>"
  "QUILLFEN_TEST_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
foreach(line IN LISTS QUILLFEN_E2E_LINES)
  string(REGEX REPLACE "^TEST_F\\(EndToEnd, ([A-Za-z0-9_]+)\\).*" "\\1" name "${line}")
  add_test(NAME EndToEnd.${name}
    COMMAND ${QUILLFEN_HOST_E2E} --gtest_filter=EndToEnd.${name})
  set_tests_properties(EndToEnd.${name} PROPERTIES LABELS e2e
    ENVIRONMENT "${QUILLFEN_E2E_ENVIRONMENT}"
    # gtest prints this when its filter matched nothing: the host build is older than the sources
    FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endforeach()

add_test(NAME package COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/needs-root
  ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(package PROPERTIES LABELS package SKIP_RETURN_CODE 77)

# The kernel tier runs the unit and end-to-end test programs of this architecture inside a VM
# of it, so this build makes them too, with GoogleTest built from Debian's sources
# (googletest) by the cross compiler.
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in /usr/src/googletest: apt-get install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GCC 12 sees an overlapping copy that cannot happen in GoogleTest's own URL encoder.
target_compile_options(gtest PRIVATE -Wno-restrict)
add_executable(quillfen_tests ${QUILLFEN_UNIT_TEST_SOURCES})
target_link_libraries(quillfen_tests PRIVATE quillfen_core gtest_main)
add_executable(quillfen_e2e e2e_test.cpp)
target_link_libraries(quillfen_e2e PRIVATE quillfen_warnings gtest_main)
target_compile_definitions(quillfen_e2e PRIVATE QUILLFEN_BINARY="$<TARGET_FILE:Quillfen>")
quillfen_kernel_tier()
