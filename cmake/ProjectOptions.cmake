# Build options shared by every target of the native tree.

option(TIVEOX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
# scripts/fuzz: clang with coverage instrumentation for the libFuzzer targets.
option(TIVEOX_FUZZ "Build the libFuzzer targets (clang) in place of the tests" OFF)
if(TIVEOX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CommonOptions.cmake)

if(TIVEOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A GoogleTest program whose cases ctest lists one by one. wdk_testing among
# the LIBS brings its own main (so does NO_MAIN: the sources have one).
function(tiveox_test name)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tiveox_warnings(${name})
  if(T_NO_MAIN OR "wdk_testing" IN_LIST T_LIBS)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  # Cases keep their index or generated name, not a dump of their parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()
