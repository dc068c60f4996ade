#!/usr/bin/env bash
# Runs the stress tests at full size (RUVEX_STRESS=1) and prints one table:
# random host sequences, thread races, numbered blocks, load and run cycles,
# the encoder under threads, hostile settings and random block splits, real
# faults through both DLLs, the encoder's process out of memory, load and
# unload cycles of both DLLs, and mutants of real sound files, each with its
# hangs, crashes, mismatches and leaks.
#   bash tools/stress.sh            (about 40 minutes)
# RUVEX_BUILD_DIR picks another build folder (default: build). The normal test
# run (tools/run-tests.sh) runs the same tests at a smaller size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${RUVEX_BUILD_DIR:-build}
bash tools/setup.sh
bash tools/build.sh

. tools/wine-env.sh
trap wine_env_stop EXIT
WINE_ENV_PREFIX=$root/$build/wineprefix-stress WINE_ENV_FRESH=1 wine_env_start
wine_env_keep_desktop "$build/bin/desktop_keeper.exe"
logs=$root/$build/stress
rm -rf "$logs"
mkdir -p "$logs"
export RUVEX_STRESS=1

failed=0
# stress NAME SECONDS COMMAND...: runs one program, one at a time (they share
# the prefix's kolmar.ini), and keeps its STRESS lines. A program that ends
# without one, or with a failure, counts against the run.
stress() {
    local name=$1 limit=$2 rc=0
    shift 2
    echo "stress: $name ..." >&2
    timeout "$limit" "$@" </dev/null >"$logs/$name.log" 2>&1 || rc=$?
    if ! grep -q '^STRESS ' "$logs/$name.log"; then
        echo "STRESS $name 0 hangs=? crashes=? mismatches=? leaks=? (no summary: exit $rc, see $logs/$name.log)" \
            >>"$logs/summary"
        failed=1
        return
    fi
    # The second round of the encoder's tests names its worker count.
    grep '^STRESS ' "$logs/$name.log" | tr -d '\r' | sed "s/^STRESS \([^ ]*\)/STRESS \1${TOBREL_THREADS:+@$TOBREL_THREADS}/" \
        >>"$logs/summary"
    [ $rc = 0 ] || { echo "stress: $name exited with $rc, see $logs/$name.log" >&2; failed=1; }
}

bin=$build/bin
stress sequences 1800 wine "$bin/ruvex_stress_tests.exe" '--gtest_filter=SeedBlocks/ModelTest.*'
stress races 3600 wine "$bin/ruvex_stress_tests.exe" '--gtest_filter=States/RaceTest.*:Inside/RaceTest.*'
stress blocks 600 wine "$bin/ruvex_stress_tests.exe" '--gtest_filter=BlockOrderTest.*'
stress cycles 1200 wine "$bin/ruvex_stress_tests.exe" '--gtest_filter=LeakTest.*'
# The encoder's own threads: at the default worker count (one per
# processor) and at two, where segments wait for a worker more often.
for workers in default 2; do
    suffix=
    if [ $workers = default ]; then unset TOBREL_THREADS; else export TOBREL_THREADS=$workers suffix=-$workers; fi
    stress tobrel-threads$suffix 2400 wine "$build/tobrel/tests/tobrel_thread_tests.exe"
    stress tobrel-fuzz$suffix 1200 wine "$build/tobrel/tests/tobrel_fuzz_tests.exe"
    stress faults$suffix 1200 wine "$build/tests/faults/ruvex_fault_tests.exe" \
        '--gtest_filter=-FaultTest.DiskFillsUpMidRun:FaultTest.LoadRunUnloadCyclesKeepNothing'
    # Past the file size limit write() fails with EFBIG; bash must ignore SIGXFSZ.
    RUVEX_FAULT_FILE_LIMIT=256 stress faults-disk-full$suffix 600 bash -c \
        "trap '' XFSZ; ulimit -f 256; exec wine \"\$0\" --gtest_filter=FaultTest.DiskFillsUpMidRun" \
        "$build/tests/faults/ruvex_fault_tests.exe"
    # A child process that takes all address space and heap at random points
    # of runs in segments, at every layer, and goes on writing.
    stress tobrel-memory-short$suffix 1200 wine "$build/tobrel/tests/tobrel_tests.exe" \
        '--gtest_filter=TobrelTest.MemoryShortageFailsCallsNotTheProcess'
done
unset TOBREL_THREADS
# 5,000 loads of the plug-in, each with a run through the real encoder: TLS
# indexes, handles, threads and memory must not grow.
stress load-cycles 1800 wine "$build/tests/faults/ruvex_fault_tests.exe" \
    '--gtest_filter=FaultTest.LoadRunUnloadCyclesKeepNothing'
stress mutants 3600 bash tests/e2e/run-fuzz.sh "$root/$build" "$logs/fuzz"

echo
printf '| %-24s | %9s | %5s | %7s | %10s | %5s |\n' "what" "count" "hangs" "crashes" "mismatches" "leaks"
printf '|%s|%s|%s|%s|%s|%s|\n' "--------------------------" "-----------" "-------" "---------" "------------" "-------"
while read -r _ what count hangs crashes mismatches leaks rest; do
    v() { printf '%s' "${1#*=}"; }
    printf '| %-24s | %9s | %5s | %7s | %10s | %5s |%s\n' "$what" "$count" "$(v "$hangs")" "$(v "$crashes")" \
        "$(v "$mismatches")" "$(v "$leaks")" "${rest:+ $rest}"
    case "$hangs $crashes $mismatches $leaks" in
        "hangs=0 crashes=0 mismatches=0 leaks=0") ;;
        *) failed=1 ;;
    esac
done <"$logs/summary"
echo
if [ $failed = 0 ]; then echo "stress: all clean"; else echo "stress: FAILED, logs in $logs"; fi
exit $failed
