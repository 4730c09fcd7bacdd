# Lists the cases of one test program the way ctest lists them as it starts
# (GoogleTest's discovery at test time), so that ctest finds the list made
# and up to date. ctest lists the programs one at a time, and each listing
# starts the program under Wine; scripts/test-windows lists them side by
# side with this first.
# Usage: cmake -DINCLUDE=<program>[N]_include.cmake -P list-cases.cmake
# Only the listing: the tests the list declares are ctest's to add.
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
# The discovery module runs a discovery of its own when it sees a script run.
unset(CMAKE_SCRIPT_MODE_FILE)
include("${INCLUDE}")
