# Registering a test program of the Windows tree in one line: tiveox_test
# for a program whose cases run in the test run's slots, tiveox_host_test for
# one whose cases run against a card host of its own (a fixture of
# tiveox_cardhost_fixture), tiveox_host_cases for a program's further cases
# against another host. A control panel window's program names what it needs
# beside it (tiveox_test_program's options), not a definition or copy each.

include(${TIVEOX_ROOT}/sdk/tests/cardhost-fixture.cmake)

# A GoogleTest program, built but not yet registered. UNMANAGED: its windows
# are left unmanaged (see tiveox_test). The control panel's files, for a
# program that shows its windows:
#   SKIN         the built skin; TIVEOX_SKIN_DIR names its folder
#   SCREENSHOTS  SCREENSHOT_DIR names the program's build folder for its shots
#   FACTORY      the factory karaoke files; FACTORY_DIR names their folder
#   TEXTS        the English texts beside the program, under the name the
#                panel opens them by
#   STUB_VDECK   the stand-in endpoint library beside the program
# The folders the program is given end in their separator, except FACTORY_DIR.
function(tiveox_test_program name)
  cmake_parse_arguments(T "UNMANAGED;SKIN;SCREENSHOTS;FACTORY;TEXTS;STUB_VDECK" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tiveox_test_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_UNMANAGED)
    tiveox_app_default(${name}.exe "X11 Driver" Managed N)
  endif()
  if(T_SKIN)
    tiveox_wine_path(skin_dir ${TIVEOX_SKIN_OUT})
    target_compile_definitions(${name} PRIVATE "TIVEOX_SKIN_DIR=L\"${skin_dir}\\\\\"")
    add_dependencies(${name} panel_skin)
  endif()
  if(T_SCREENSHOTS)
    tiveox_wine_path(shot_dir ${CMAKE_CURRENT_BINARY_DIR})
    target_compile_definitions(${name} PRIVATE "SCREENSHOT_DIR=L\"${shot_dir}\\\\\"")
  endif()
  if(T_FACTORY)
    tiveox_wine_path(factory_dir ${TIVEOX_PANEL_OUT}/Tiveo)
    target_compile_definitions(${name} PRIVATE FACTORY_DIR=L"${factory_dir}")
    add_dependencies(${name} panel_tiveo_factory)
  endif()
  set(copies "")
  if(T_TEXTS)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
         ${TIVEOX_ROOT}/panel/res/KestroAudioCenterResEnu.ini ${CMAKE_CURRENT_BINARY_DIR}/KestroAudioCenterResEnu.dll)
  endif()
  if(T_STUB_VDECK)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:panel_core_stub_vdeck>
         ${CMAKE_CURRENT_BINARY_DIR})
    add_dependencies(${name} panel_core_stub_vdeck)
  endif()
  if(copies)
    add_custom_command(TARGET ${name} POST_BUILD ${copies} VERBATIM)
  endif()
endfunction()

# A GoogleTest program run under Wine; ctest lists its cases one by one, when
# it runs (not at build time, so building needs no Wine prefix). Each run of
# the program has a prefix, a Wine session and a display to itself
# (scripts/wine-run), so cases that read the screen back or send input run
# beside others. The virtual display has no window manager, so Wine waits
# two seconds for one each time a managed window is destroyed: a program that
# makes windows is UNMANAGED. WALLCLOCK: the cases that run on the wall clock
# (tiveox_discover_tests). The other options are tiveox_test_program's.
function(tiveox_test name)
  cmake_parse_arguments(T "" "WALLCLOCK" "" ${ARGN})
  tiveox_test_program(${name} ${T_UNPARSED_ARGUMENTS})
  tiveox_discover_tests(${name} WALLCLOCK "${T_WALLCLOCK}" OPTIONS
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# The cases of a built test program against the card host of the fixture
# HOST (tiveox_cardhost_fixture): started before them, in its prefix or with
# its run folder. LOCK: a RESOURCE_LOCK the cases hold, for those that share
# one machine or one desktop. SUITE: only that suite's cases; FILTER: only
# the cases of that --gtest_filter pattern; SUFFIX: a suffix to their names,
# for a program run against several hosts. A program's cases split between
# hosts take disjoint FILTERs, one a list and the other "-" and that list, so
# each case runs once and a case added runs against the second. WALLCLOCK: the
# cases on the wall clock (tiveox_discover_tests: with a FILTER's list, only
# cases of that list); LABELS and PROPERTIES: of every case.
function(tiveox_host_cases program)
  cmake_parse_arguments(H "" "HOST;LOCK;SUITE;FILTER;SUFFIX;WALLCLOCK" "LABELS;PROPERTIES" ${ARGN})
  set(options DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(H_SUITE)
    list(APPEND options TEST_FILTER "${H_SUITE}.*")
  endif()
  if(H_FILTER)
    list(APPEND options TEST_FILTER "${H_FILTER}")
  endif()
  if(H_SUFFIX)
    list(APPEND options TEST_SUFFIX ${H_SUFFIX})
  endif()
  set(properties FIXTURES_REQUIRED ${${H_HOST}_FIXTURE} ENVIRONMENT "${${H_HOST}_ENVIRONMENT}")
  if(H_LOCK)
    list(APPEND properties RESOURCE_LOCK ${H_LOCK})
  endif()
  if(H_LABELS)
    list(APPEND properties LABELS ${H_LABELS})
  endif()
  tiveox_discover_tests(${program} WALLCLOCK "${H_WALLCLOCK}" OPTIONS ${options}
                        PROPERTIES ${properties} ${H_PROPERTIES})
endfunction()

# A test program (tiveox_test_program's options) whose cases run against a
# card host (tiveox_host_cases' options).
function(tiveox_host_test name)
  cmake_parse_arguments(H "" "HOST;LOCK;SUITE;FILTER;SUFFIX;WALLCLOCK" "LABELS;PROPERTIES" ${ARGN})
  tiveox_test_program(${name} ${H_UNPARSED_ARGUMENTS})
  set(cases HOST ${H_HOST})
  foreach(option LOCK SUITE FILTER SUFFIX WALLCLOCK LABELS PROPERTIES)
    if(H_${option})
      list(APPEND cases ${option} ${H_${option}})
    endif()
  endforeach()
  tiveox_host_cases(${name} ${cases})
endfunction()

# A folder's Windows path for test programs (Wine maps / to Z:).
function(tiveox_wine_path var path)
  string(REPLACE "/" "\\\\" p "${path}")
  set(${var} "Z:${p}" PARENT_SCOPE)
endfunction()
