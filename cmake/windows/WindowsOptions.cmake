# Build options shared by every target of the Windows tree. The function names
# match the native tree's, so a folder's CMakeLists.txt reads the same in both.
# No sanitizers here: mingw-w64 does not provide them.

include(${CMAKE_CURRENT_LIST_DIR}/../CommonOptions.cmake)

# The tree is built for its tests under Wine: line tables for backtraces, and
# no optimisation beyond what keeps the programs quick.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")

# Every Windows program here is a Unicode build for Windows 7 and later.
add_compile_definitions(UNICODE _UNICODE WINVER=0x0601 _WIN32_WINNT=0x0601 NOMINMAX)

# A library whose sources include the Windows headers: they come from one
# precompiled copy.
function(tiveox_precompiled_headers name)
  target_precompile_headers(${name} REUSE_FROM tiveox_win_pch)
endfunction()

# A test program's compile options, for those a folder declares itself (with
# fixtures of their own): the one precompiled copy of the Windows and
# GoogleTest headers. g++ 12 reports bounds it cannot prove in those headers'
# inline copies (known false reports); the code under test keeps the check.
function(tiveox_test_options name)
  tiveox_warnings(${name})
  target_precompile_headers(${name} REUSE_FROM tiveox_test_pch)
  target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endfunction()

# A GoogleTest program run under Wine; ctest lists its cases one by one. The
# cases are listed when ctest runs (not at build time), so building needs no
# Wine prefix. SERIAL: the cases run alone (tests that read the screen back).
# WALLCLOCK: the cases that run on the wall clock (tiveox_discover_tests).
function(tiveox_test name)
  cmake_parse_arguments(T "SERIAL" "WALLCLOCK" "SOURCES;LIBS" ${ARGN})
  set(props "")
  if(T_SERIAL)
    set(props RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  tiveox_test_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  tiveox_discover_tests(${name} WALLCLOCK "${T_WALLCLOCK}" OPTIONS
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
