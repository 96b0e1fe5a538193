# Runs the host program on one workbook twice, with ARGS_A and with ARGS_B,
# and fails unless both print the same table.
#   cmake "-DRUN=emulator;xlhost" -DMODULE=... -DWORKBOOK=... "-DARGS_A=..." "-DARGS_B=..." -P same_tables.cmake
foreach(side A B)
  execute_process(COMMAND ${RUN} ${ARGS_${side}} ${MODULE} ${WORKBOOK}
                  OUTPUT_VARIABLE out_${side} ERROR_VARIABLE err_${side} RESULT_VARIABLE rc_${side})
  if(NOT rc_${side} EQUAL 0)
    message(FATAL_ERROR "${ARGS_${side}}: exit ${rc_${side}}\n${out_${side}}${err_${side}}")
  endif()
endforeach()
if(NOT out_A STREQUAL out_B)
  message(FATAL_ERROR "the tables differ\n--- ${ARGS_A}\n${out_A}\n--- ${ARGS_B}\n${out_B}")
endif()
