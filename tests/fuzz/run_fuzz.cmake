# Runs one fuzz target, either for a bounded time on a scratch copy of its
# saved corpus (MODE=run; the source tree is never written), or once over
# every saved input (MODE=replay).
#   cmake -DFUZZER=... -DCORPUS=... -DWORK=... -DSECONDS=... -DMODE=run|replay -P run_fuzz.cmake
file(GLOB seeds LIST_DIRECTORIES false "${CORPUS}/*")
list(LENGTH seeds nseeds)
if(nseeds EQUAL 0)
  message(FATAL_ERROR "no saved inputs in ${CORPUS}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
if(MODE STREQUAL "replay")
  execute_process(COMMAND "${FUZZER}" -artifact_prefix=${WORK}/artifacts/ ${seeds} RESULT_VARIABLE rc)
else()
  file(COPY ${seeds} DESTINATION "${WORK}/corpus")
  execute_process(COMMAND "${FUZZER}" -max_total_time=${SECONDS} -max_len=16384 -timeout=10
                          -rss_limit_mb=2048 -print_final_stats=1
                          -artifact_prefix=${WORK}/artifacts/ "${WORK}/corpus"
                  RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); crashing inputs are in ${WORK}/artifacts")
endif()
