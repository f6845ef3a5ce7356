# What every CTest entry of the tests and of the benchmarks' runs shares.

# Under the sanitizers a parser child's address-space limit cannot be set (their shadow memory
# reserves terabytes), so a broken corpus file made a child grow to over 20 GiB for minutes, and
# starved every test beside it. A bound on a single allocation makes such a child fail as it
# would against the limit; no test asks for a block near it.
set(KOR_TEST_SANITIZER_ENVIRONMENT "")
# The time-outs end a hung test; under the sanitizers a sound one runs two to four times longer
# (the crash sweeps' shards took up to 1,150 s of a 1,200 s limit on eight busy cores), so their
# limits are three times as long there.
set(KOR_TEST_TIME_FACTOR 1)
if(KOR_SANITIZE)
    set(KOR_TEST_SANITIZER_ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer-suppressions.txt"
        "ASAN_OPTIONS=max_allocation_size_mb=2048")
    set(KOR_TEST_TIME_FACTOR 3)
endif()
# The time-out of an entry, given for a normal build.
function(kor_test_timeout seconds result)
    math(EXPR scaled "${seconds} * ${KOR_TEST_TIME_FACTOR}")
    set(${result} ${scaled} PARENT_SCOPE)
endfunction()
