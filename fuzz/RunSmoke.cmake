# Runs one fuzzer briefly from its seeds. A fixed seed and run count make the smoke run the same
# every time, so the test suite stays deterministic; long random runs are started by hand. New
# inputs go to a scratch corpus in the build folder, so the seeds in the source tree stay as
# they are.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(
    COMMAND ${FUZZER} -seed=1 -runs=5000 -max_total_time=30 -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${WORK}.")
endif()
