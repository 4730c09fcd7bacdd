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
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  target_precompile_headers(${name} REUSE_FROM tiveox_test_pch)
  target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endfunction()

# A setting of Wine's for one program (HKCU\Software\Wine\AppDefaults), in
# every prefix the build's programs are installed in (scripts/install-windows
# imports <build>/app-defaults.reg): the Windows version a test program runs
# as, say, or its windows left unmanaged. SUBKEY may be empty.
function(tiveox_app_default program subkey name value)
  set(key "HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\${program}")
  if(subkey)
    string(APPEND key "\\${subkey}")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY TIVEOX_APP_DEFAULTS "\n[${key}]\n\"${name}\"=\"${value}\"\n")
endfunction()

# Writes the settings tiveox_app_default collected; the tree calls it last.
function(tiveox_write_app_defaults)
  get_property(defaults GLOBAL PROPERTY TIVEOX_APP_DEFAULTS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/app-defaults.reg CONTENT "Windows Registry Editor Version 5.00\n${defaults}"
       @ONLY)
endfunction()
