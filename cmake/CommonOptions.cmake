# Options and helpers both build trees share: the native tree
# (ProjectOptions.cmake) and the Windows tree (windows/WindowsOptions.cmake).

option(TIVEOX_WERROR "Treat warnings in our code as errors" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The precompiled header's users are cached too: its macros and time stamp
  # are the header's own.
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Warnings for the project's own targets; call on every library, program and test.
function(tiveox_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(TIVEOX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Lists a GoogleTest program's cases for ctest. The cases WALLCLOCK names (a
# --gtest_filter pattern) show behaviour on the wall clock; they carry the
# label `wallclock`, so a loaded machine's runs can pick them out.
# PROPERTIES apply to every case. With a TEST_FILTER among the OPTIONS, only
# the cases it lets through are listed: its negative patterns are taken off
# the WALLCLOCK ones, which are to name none of the cases its positive
# patterns leave out (gtest has one filter, not the meet of two).
function(tiveox_discover_tests name)
  cmake_parse_arguments(D "" "WALLCLOCK" "OPTIONS;PROPERTIES" ${ARGN})
  set(props "")
  if(D_PROPERTIES)
    set(props PROPERTIES ${D_PROPERTIES})
  endif()
  if(D_WALLCLOCK)
    cmake_parse_arguments(O "" "TEST_FILTER" "" ${D_OPTIONS})
    set(others "-${D_WALLCLOCK}")
    set(wallclock "${D_WALLCLOCK}")
    if(O_TEST_FILTER)
      string(FIND "${O_TEST_FILTER}" "-" dash)
      if(dash EQUAL -1)
        set(others "${O_TEST_FILTER}-${D_WALLCLOCK}")
      else()
        string(SUBSTRING "${O_TEST_FILTER}" 0 ${dash} positive)
        math(EXPR after "${dash} + 1")
        string(SUBSTRING "${O_TEST_FILTER}" ${after} -1 negative)
        set(others "${positive}-${negative}:${D_WALLCLOCK}")
        set(wallclock "${D_WALLCLOCK}-${negative}")
      endif()
    endif()
    gtest_discover_tests(${name} ${O_UNPARSED_ARGUMENTS} TEST_FILTER "${others}" ${props})
    gtest_discover_tests(${name} ${O_UNPARSED_ARGUMENTS} TEST_FILTER "${wallclock}" PROPERTIES ${D_PROPERTIES}
                         LABELS wallclock)
  else()
    gtest_discover_tests(${name} ${D_OPTIONS} ${props})
  endif()
endfunction()
