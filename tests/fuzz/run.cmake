# One fuzz test: replays every regression input of the target, then runs
# RUNS inputs from a fixed seed over its corpus, so that a run is the same
# every time. New inputs and findings go to WORK, emptied first.
#   cmake -DTARGET=... -DCORPUS=... -DREGRESSIONS=... -DOPTIONS=FILE -DWORK=... -DRUNS=N -P run.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new ${WORK}/findings)
set(common -artifact_prefix=${WORK}/findings/ -timeout=20 -rss_limit_mb=2048)
# A target's own flags, shared with scripts/fuzz.sh.
if(EXISTS ${OPTIONS})
  file(STRINGS ${OPTIONS} own REGEX "^-")
  list(APPEND common ${own})
endif()

file(GLOB regressions ${REGRESSIONS}/*)
list(FILTER regressions EXCLUDE REGEX "/README[^/]*$")
list(LENGTH regressions count)
if(count GREATER 0)
  message(STATUS "replaying ${count} regression input(s)")
  execute_process(COMMAND ${TARGET} ${common} ${regressions} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a regression input of ${TARGET} fails again (exit ${rc})")
  endif()
endif()

execute_process(COMMAND ${TARGET} ${common} -runs=${RUNS} -seed=1
                        -print_final_stats=1 ${WORK}/new ${CORPUS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found ${WORK}/findings/*)
  message(FATAL_ERROR "${TARGET} found a fault (exit ${rc}): ${found}\n"
                      "Keep the input in tests/fuzz/regressions/ once it is fixed.")
endif()
