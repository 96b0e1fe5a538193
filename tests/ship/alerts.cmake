cmake_minimum_required(VERSION 3.25)
# The error alert and ALERT.FILTER as a user meets them: Cancel on an error
# alert clears the Error flag; the filter dialog shows it cleared, and OK
# with Error and Warning checked stores 3 in the user's registry.
#   cmake -DRUN=<emulator;xlhost> -DMODULE=... -DWORKBOOK=... -DQUERY=<command printing the value> -P alerts.cmake
# A user's first load: nothing stored yet (on Linux; under Wine the alert
# tests leave no key behind).
if(CLEAN)
  file(REMOVE_RECURSE ${CLEAN})
endif()
execute_process(COMMAND ${RUN} --box cancel --run ALERT.FILTER --dialog ok:1,1,0 ${MODULE} ${WORKBOOK}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xlhost failed (${rc}):\n${out}\n${err}")
endif()
foreach(expected "box: \\[Error\\] cuStreamSynchronize: Stream 0 is not a stream"
                 "answered Cancel" "dialog: \\[Alert Filter\\]")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the output lacks \"${expected}\":\n${out}\n${err}")
  endif()
endforeach()
execute_process(COMMAND ${QUERY} OUTPUT_VARIABLE stored ERROR_VARIABLE qerr RESULT_VARIABLE qrc)
string(STRIP "${stored}" stored)
if(NOT qrc EQUAL 0 OR NOT stored MATCHES "(0x3|03 00 00 00)$")
  message(FATAL_ERROR "the stored mask is \"${stored}\" (${qerr}), not 3\n${out}")
endif()
message(STATUS "mask stored: ${stored}")
