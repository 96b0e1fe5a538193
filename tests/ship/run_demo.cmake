# Runs a workbook (the demo, the README's example) through the host program
# and compares the printed sheet with the expected one, cell for cell. Values that differ from run to
# run (handles, times, rates) are compared by kind only.
#   cmake -DRUN=<emulator;xlhost> -DMODULE=... -DWORKBOOK=... -DEXPECTED=...
#         -DWIDTH=<"" or 32> -DWORKDIR=... -P run_demo.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${RUN} ${ARGS} ${MODULE} ${WORKBOOK}
  WORKING_DIRECTORY ${WORKDIR} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xlhost failed (${rc}):\n${out}\n${err}")
endif()

# Handles and timings: the value column of these cells is masked.
set(varying "cuCtx|cuStream|cuEvent|cuModule|cuMem\\(|cuMemPtr|cuMemcpyHtoD|BANDWIDTH")
function(masked text result)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(kept)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Z]+[0-9]+(:[A-Z]+[0-9]+)?) +(=.*(${varying}).*[^ ]) +([-0-9.E+]+)$")
      set(line "${CMAKE_MATCH_1}  ${CMAKE_MATCH_3}  <number>")
    endif()
    string(REGEX REPLACE " +" " " line "${line}")
    list(APPEND kept "${line}")
  endforeach()
  string(REPLACE ";" "\n" kept "${kept}")
  set(${result} "${kept}" PARENT_SCOPE)
endfunction()

file(READ ${EXPECTED} expected)
if(WIDTH)
  string(REPLACE "busy.ptx" "busy32.ptx" expected "${expected}")
  string(REPLACE "saxpy.ptx" "saxpy32.ptx" expected "${expected}")
endif()
masked("${out}" got)
masked("${expected}" want)
if(NOT got STREQUAL want)
  get_filename_component(name ${EXPECTED} NAME_WE)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.got "${got}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.want "${want}")
  message(FATAL_ERROR "the printed sheet differs from ${EXPECTED}; compare ${name}.got with ${name}.want in ${CMAKE_CURRENT_BINARY_DIR}\n${out}\n${err}")
endif()
message(STATUS "the sheet matches ${EXPECTED}")
