#!/usr/bin/env bash
# Looks for tests that fail by chance: builds like test.sh, runs the whole suite again and again
# while busy loops load the machine, then runs each test binary with its tests repeated in
# shuffled order. Exits non-zero when anything failed even once. Extra arguments go to CMake.
#   KOR_STRESS_RUNS     suite runs (20)
#   KOR_STRESS_REPEATS  repeats of each binary's tests (30)
#   KOR_STRESS_JOBS     tests CTest runs at once (16)
#   KOR_STRESS_LOAD     busy loops beside the suite runs (4)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOR_BUILD_DIR:-$root/build}"
runs="${KOR_STRESS_RUNS:-20}"
repeats="${KOR_STRESS_REPEATS:-30}"
jobs="${KOR_STRESS_JOBS:-16}"
load="${KOR_STRESS_LOAD:-4}"

bash "$root/scripts/install-dependencies.sh"
KOR_BUILD_DIR="$build" bash "$root/scripts/build.sh" "$@"

logs="$build/stress-logs"
rm -rf "$logs" && mkdir -p "$logs"
cd "$build"
busy=()
stop_load() {
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    busy=()
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

checks=0
failures=0
# Runs the command with its output in the named log; reports and counts the outcome.
check() {
    local name="$1" log="$logs/$2.log"
    shift 2
    checks=$((checks + 1))
    if "$@" >"$log" 2>&1 </dev/null; then
        echo "passed  $name"
    else
        failures=$((failures + 1))
        echo "FAILED  $name (log: $log)"
        grep -E '^\[  FAILED  \]|tests failed|\*\*\*' "$log" | head -20 || true
    fi
}

for ((i = 0; i < load; ++i)); do
    (while :; do :; done) &
    busy+=($!)
done
for ((run = 1; run <= runs; ++run)); do
    check "suite run $run/$runs (ctest --parallel $jobs, $load busy loops)" "suite-$run" \
        ctest --parallel "$jobs" --output-on-failure --timeout 1200
done
stop_load

# The CTest entries that run a GoogleTest binary (the others are fuzzer smoke runs); each binary
# runs where CTest would run it, once with all its tests even when CTest runs it as shards.
while IFS=$'\t' read -r directory binary; do
    check "$(basename "$binary") (--gtest_repeat=$repeats --gtest_shuffle)" "$(basename "$binary")" \
        env -C "$directory" "$binary" --gtest_brief=1 --gtest_repeat="$repeats" --gtest_shuffle
done < <(ctest --show-only=json-v1 | python3 -c '
import json, sys
seen = set()
for test in json.load(sys.stdin)["tests"]:
    if any(argument.startswith("--gtest") for argument in test["command"][1:]):
        directory = next(p["value"] for p in test["properties"] if p["name"] == "WORKING_DIRECTORY")
        if (directory, test["command"][0]) not in seen:
            seen.add((directory, test["command"][0]))
            print(directory, test["command"][0], sep="\t")')

echo "Stress run: $checks checks ($runs suite runs, $repeats repeats of each binary), $failures failed."
[ "$failures" -eq 0 ]
