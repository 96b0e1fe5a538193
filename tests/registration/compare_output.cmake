# Runs a program and compares what it prints with a file, line by line,
# ignoring line ends and trailing blanks. A non-zero exit status fails too.
# -DEMULATOR=a|b|c (may be empty) -DPROGRAM=... -DARGS=a|b -DEXPECTED=file
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${emulator} ${PROGRAM} ${args}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
foreach(text output expected)
  string(REPLACE "\r" "" ${text} "${${text}}")
  string(REGEX REPLACE "[ \t]+\n" "\n" ${text} "${${text}}")
  string(REGEX REPLACE "\n+$" "" ${text} "${${text}}")
endforeach()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n${output}\n${errors}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "printed:\n${output}\nexpected:\n${expected}\n${errors}")
endif()
