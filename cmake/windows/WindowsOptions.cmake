# Build options shared by every target of the Windows tree. The function names
# match the native tree's, so a folder's CMakeLists.txt reads the same in both.
# No sanitizers here: mingw-w64 does not provide them.

option(TIVEOX_WERROR "Treat warnings in our code as errors" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Every Windows program here is a Unicode build for Windows 7 and later.
add_compile_definitions(UNICODE _UNICODE WINVER=0x0601 _WIN32_WINNT=0x0601 NOMINMAX)

function(tiveox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(TIVEOX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest program run under Wine; ctest lists its cases one by one. The
# cases are listed when ctest runs (not at build time), so building needs no
# Wine prefix. SERIAL: the cases run alone (tests that read the screen back).
function(tiveox_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  set(props "")
  if(T_SERIAL)
    set(props PROPERTIES RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  tiveox_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    ${props})
endfunction()
