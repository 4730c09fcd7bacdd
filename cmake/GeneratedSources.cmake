# Sources checked into the tree that a generator writes (filter designs,
# measured tables, the panel's skin and icons). The generators run with
# Debian's python3, whose numpy, scipy and PIL the set-up scripts install.
set(TIVEOX_SYSTEM_PYTHON3 /usr/bin/python3 CACHE FILEPATH "Debian's python3 for generators")

# tiveox_generated_source(NAME SOURCE file GENERATOR command...)
# The generator takes the file to write as its last argument; a .py generator
# runs with the system python, a target by its file. The target
# regenerate-NAME writes SOURCE again in place, and the test
# NAME_matches_its_generator fails when the generator would write anything
# else today, so a hand edit or a changed design cannot go unnoticed.
function(tiveox_generated_source name)
  cmake_parse_arguments(G "" "SOURCE" "GENERATOR" ${ARGN})
  list(GET G_GENERATOR 0 tool)
  if(tool MATCHES "\\.py$")
    list(PREPEND G_GENERATOR ${TIVEOX_SYSTEM_PYTHON3})
  elseif(TARGET ${tool})
    list(POP_FRONT G_GENERATOR)
    list(PREPEND G_GENERATOR $<TARGET_FILE:${tool}>)
  endif()
  get_filename_component(file ${G_SOURCE} NAME)
  add_custom_target(regenerate-${name}
    COMMAND ${G_GENERATOR} ${G_SOURCE}
    COMMENT "Writing ${file} from its generator"
    VERBATIM)
  string(REPLACE "-" "_" test ${name})
  add_test(NAME ${test}_matches_its_generator
    COMMAND sh -c "fresh=$0 kept=$1; shift; \"$@\" \"$fresh\" >/dev/null && cmp \"$fresh\" \"$kept\""
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.generated ${G_SOURCE} ${G_GENERATOR})
endfunction()
