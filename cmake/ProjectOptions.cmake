# Build options shared by every target of the native tree.

option(TIVEOX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
# scripts/fuzz: clang with coverage instrumentation for the libFuzzer targets.
option(TIVEOX_FUZZ "Build the libFuzzer targets (clang) in place of the tests" OFF)
if(TIVEOX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/CommonOptions.cmake)

# The test trees (the sanitized one and the thread checker's) keep line tables
# only: enough for the sanitizers' reports and backtraces, at a fraction of the
# full debug information's compile and link time.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")

# lld links a sanitized test program in half the time of the default linker.
find_program(TIVEOX_LLD ld.lld)
if(TIVEOX_LLD AND NOT TIVEOX_FUZZ)
  add_link_options(-fuse-ld=lld)
endif()

# The undefined-behaviour checks: g++'s "undefined" group leaves out the
# float-to-integer conversion out of range (a NaN or a huge level reaching a
# sample or an index) and the float division by zero. Not bounds-strict: the
# system's structures end in one-element arrays that hold as many as they
# say.
set(TIVEOX_UBSAN_CHECKS undefined,float-cast-overflow,float-divide-by-zero)
if(TIVEOX_SANITIZE)
  add_compile_options(-fsanitize=address,${TIVEOX_UBSAN_CHECKS} -fno-omit-frame-pointer
    -fno-sanitize-recover=${TIVEOX_UBSAN_CHECKS})
  add_link_options(-fsanitize=address,${TIVEOX_UBSAN_CHECKS})
  # Every test case starts a process of its own, and so does every host a
  # test starts: a position-dependent program starts without the loader
  # relocating the sanitizers' tables, which was 40% of a start.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()

# A test's own code checks results; the code under test keeps its -O2. -Og
# compiles a sanitized test file in half the time -O1 takes. g++ 12 takes some
# vector inserts there for overflows (known false reports), so those warnings
# are left to the code under test. The undefined-behaviour checks stay with the
# code under test too: in a test file they cost a third of its compile time;
# the address checks, which catch a test handing a bad buffer, stay on.
function(tiveox_test_options name)
  tiveox_warnings(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing)
  target_compile_options(${name} PRIVATE -Og -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
  if(TIVEOX_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=${TIVEOX_UBSAN_CHECKS})
  endif()
endfunction()

# A GoogleTest program whose cases ctest lists one by one. wdk_testing among
# the LIBS brings its own main (so does NO_MAIN: the sources have one).
# WALLCLOCK: the cases that run on the wall clock (tiveox_discover_tests).
function(tiveox_test name)
  cmake_parse_arguments(T "NO_MAIN" "WALLCLOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tiveox_test_options(${name})
  # The fuzz tree builds no tests and so no precompiled copy.
  if(TARGET tiveox_test_pch)
    target_precompile_headers(${name} REUSE_FROM tiveox_test_pch)
  endif()
  if(T_NO_MAIN OR "wdk_testing" IN_LIST T_LIBS)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  endif()
  # Cases keep their index or generated name, not a dump of their parameter.
  tiveox_discover_tests(${name} WALLCLOCK "${T_WALLCLOCK}" OPTIONS DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
endfunction()

# A libFuzzer target. scripts/fuzz builds it as fuzz_<name> with clang
# (TIVEOX_FUZZ); the test build replays its CORPUS folders through the same
# entry point as one case of <name>_fuzz_replay. REPLAY_LIBS link only there.
function(tiveox_fuzz_target name)
  cmake_parse_arguments(F "" "SUITE" "SOURCES;LIBS;REPLAY_LIBS;CORPUS" ${ARGN})
  if(TIVEOX_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    tiveox_warnings(fuzz_${name})
  else()
    set(target ${name}_fuzz_replay)
    tiveox_test(${target}
      SOURCES ${F_SOURCES} ${PROJECT_SOURCE_DIR}/platform/testing/fuzz_replay.cpp
      LIBS ${F_LIBS} ${F_REPLAY_LIBS})
    list(JOIN F_CORPUS ":" dirs)
    target_compile_definitions(${target} PRIVATE FUZZ_CORPUS_DIRS="${dirs}" FUZZ_SUITE_NAME=${F_SUITE})
  endif()
endfunction()
