#!/usr/bin/env bash
# Writes the fuzzing corpus and runs readerfuzz.exe over it under Wine, in
# the prefix run-tests.sh provides:
#   run-fuzz.sh BUILD_DIR WORK_DIR
# The harness has its own watchdog per mutant; the timeout here only keeps
# a wedged Wine from stalling the run. RUVEX_STRESS=1 makes the run longer.
set -euo pipefail
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/wine-env.sh"
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 "$here/fuzz_corpus.py" "$work/corpus"
limit=300
[ "${RUVEX_STRESS:-0}" = 1 ] && limit=3000
rc=0
timeout "$limit" wine "$build/host/readerfuzz.exe" "$(wine_env_windows_path "$work/corpus")" \
    </dev/null >"$work/fuzz.log" 2>&1 || rc=$?
cat "$work/fuzz.log"
[ $rc = 124 ] && echo "readerfuzz: no summary within $limit s"
grep -q '^STRESS mutants [0-9]* hangs=0 crashes=0 mismatches=0 leaks=0$' "$work/fuzz.log" && [ $rc = 0 ]
