# One end-to-end check of cuRun through the modern host:
#   threads: 64 cuRun and cuRunAsync cells print the same table with
#            --threads 8 as with --threads 1, each cell's value right
#   cluster: the same table with --cluster 2
#   run:     examples/run.sheet shows no error value, saxpy's column right
#   cancel:  a cancel while async calls run leaves no device memory held
cmake_minimum_required(VERSION 3.25)

# xlhost(out sheet options...): the host's options, the module, the sheet.
function(xlhost out sheet)
  execute_process(COMMAND ${RUN} ${ARGN} ${MODULE} ${sheet}
    WORKING_DIRECTORY ${DIR} OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xlhost ${ARGN} ${sheet} failed (${rc}):\n${o}\n${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "threads" OR MODE STREQUAL "cluster")
  if(MODE STREQUAL "threads")
    set(other --threads 8)
  else()
    set(other --cluster 2)
  endif()
  xlhost(one ${DIR}/run64.sheet --threads 1)
  xlhost(many ${DIR}/run64.sheet ${other})
  if(NOT one STREQUAL many)
    file(WRITE ${DIR}/${MODE}.one "${one}")
    file(WRITE ${DIR}/${MODE}.many "${many}")
    message(FATAL_ERROR "${other} printed another table; compare ${MODE}.one with ${MODE}.many in ${DIR}")
  endif()
  foreach(i RANGE 1 64)
    math(EXPR want "${i} * ${i} + 10 * ${i}")
    foreach(col C D)
      if(NOT one MATCHES "\n${col}${i} +=cuRun[^\n]* {?${want}}?\n")
        message(FATAL_ERROR "${col}${i} does not show ${want}:\n${one}")
      endif()
    endforeach()
  endforeach()
elseif(MODE STREQUAL "run")
  execute_process(COMMAND ${RUN} ${MODULE} ${RUN_SHEET}
    WORKING_DIRECTORY ${EXAMPLES} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR out MATCHES "#(VALUE|NUM|N/A|NAME)")
    message(FATAL_ERROR "examples/run.sheet (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "{12;24;36;48;60;72;84;96}")
    message(FATAL_ERROR "saxpy's column is not a x + y:\n${out}")
  endif()
elseif(MODE STREQUAL "cancel")
  set(ENV{SIMCUDA_TRACE} ${DIR}/cancel.trace)
  file(REMOVE ${DIR}/cancel.trace)
  # It comes once four of the sixteen calls are in the add-in's hands.
  xlhost(out ${DIR}/cancel.sheet --threads 4 --cancel-after-started 4)
  file(STRINGS ${DIR}/cancel.trace allocs REGEX "^cuMemAlloc(_v2)?\\(.*\\) = 0 ")
  file(STRINGS ${DIR}/cancel.trace frees REGEX "^cuMemFree(_v2)?\\(.*\\) = 0 ")
  list(LENGTH allocs a)
  list(LENGTH frees f)
  if(NOT a EQUAL f)
    message(FATAL_ERROR "${a} device allocations, ${f} frees after a cancelled calculation")
  endif()
endif()
