# One card host with the real driver for the tests of a program: the native
# host started by cardhost-fixture with a run folder and machine of its own
# and the arguments given, stopped after the last test that needs it. With
# INSTALLED the Windows programs are first installed into a prefix of its own
# whose settings point at that host, so COM creates the installed library
# there; its Wine session has a display of its own, so its tests need only
# a RESOURCE_LOCK of the fixture's to keep their windows and input apart.
# Without INSTALLED the tests' programs run in the slots of the test run. Sets <name>_FIXTURE (for FIXTURES_REQUIRED) and <name>_ENVIRONMENT
# (for the tests' ENVIRONMENT) in the caller. Without TIVEOX_CARDHOST the
# start fails, and so do the tests that need it.
# Usage: tiveox_cardhost_fixture(name RUN_DIR dir [INSTALLED] HOST_ARGS args...)
include_guard(GLOBAL)
# Cached: the guard skips this file in every folder after the first.
set(TIVEOX_CARDHOST_FIXTURE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/cardhost-fixture CACHE INTERNAL "")

function(tiveox_cardhost_fixture name)
  cmake_parse_arguments(F "INSTALLED" "RUN_DIR" "HOST_ARGS" ${ARGN})
  set(run ${F_RUN_DIR}/run)
  set(requires "")
  if(F_INSTALLED)
    set(prefix ${F_RUN_DIR}/wine-prefix)
    # The installation records what the host's driver settings change.
    string(JOIN " " host_args ${F_HOST_ARGS})
    # The prefix keeps one Wine session until the host stops (scripts/wine-session).
    add_test(NAME ${name}_install
      COMMAND ${TIVEOX_ROOT}/scripts/wine-session start --display ${CMAKE_BINARY_DIR}
              ${TIVEOX_ROOT}/scripts/install-windows ${CMAKE_BINARY_DIR})
    set_tests_properties(${name}_install PROPERTIES
      FIXTURES_SETUP ${name}_installed
      TIMEOUT 300
      ENVIRONMENT "WINEPREFIX=${prefix};TIVEOX_WIN_OUT=${TIVEOX_WIN_OUT};TIVEOX_CARDHOST=${TIVEOX_CARDHOST};TIVEOX_CARDHOST_RUN_DIR=${run};TIVEOX_CARDHOST_ARGS=${host_args}")
    add_test(NAME ${name}_session_end COMMAND ${TIVEOX_ROOT}/scripts/wine-session stop)
    set_tests_properties(${name}_session_end PROPERTIES
      FIXTURES_CLEANUP ${name}_running TIMEOUT 60 ENVIRONMENT "WINEPREFIX=${prefix}")
    set(requires FIXTURES_REQUIRED ${name}_installed)
    set(environment "WINEPREFIX=${prefix}")
  else()
    string(REPLACE "/" "\\\\" run_windows "Z:${run}")
    set(environment "TIVEOX_DRIVER_RUN_DIR=${run_windows}")
  endif()
  add_test(NAME ${name}_start
    COMMAND bash ${TIVEOX_CARDHOST_FIXTURE_SCRIPT} start "${TIVEOX_CARDHOST}" ${run} ${F_RUN_DIR}/machine
            ${F_HOST_ARGS})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name}_running ${requires} TIMEOUT 120)
  add_test(NAME ${name}_stop COMMAND bash ${TIVEOX_CARDHOST_FIXTURE_SCRIPT} stop ${run})
  set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name}_running TIMEOUT 60)
  set(${name}_FIXTURE ${name}_running PARENT_SCOPE)
  set(${name}_ENVIRONMENT "${environment}" PARENT_SCOPE)
endfunction()
