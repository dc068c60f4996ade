#!/usr/bin/env bash
# Wall and CPU time of `ruvexhost encode` (whole process, under Wine)
# against the number of Tobrel's worker threads, beside TOBREL_SEGMENTS=off
# and Debian's native twolame and lame, on a long input (tones and pink
# noise, 44.1 kHz stereo 16-bit), at Layer II 192k and Layer III 128k:
#   bash tools/bench-scaling.sh [SECONDS [ROUNDS]]    (default 600 s, 3 rounds)
# Every round runs each command once, in turn; the medians over the rounds
# are printed. For tools/bench-report.sh it appends a line a run,
#   scaling.L<layer>.<threads|off|native>=<CPU s> <wall s> <peak MB>
# to RUVEX_BENCH_KV. The peak is the largest resident size of the Wine
# process tree seen by sampling every 50 ms (the native tool's own peak).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-600}
rounds=${2:-3}
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null

. tools/wine-env.sh
. packaging/install-layout.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-scaling wine_env_start
trap wine_env_stop EXIT
wine_env_keep_desktop "$build/bin/desktop_keeper.exe"

. tools/bench-lib.sh
out=$root/$build/bench-scaling
input=$(bench_input "$out" "$seconds")
ruvex_install RuvexScaling "$build"
win_input=$(ruvex_windows_path "$input")
win_output=$(ruvex_windows_path "$out/ruvex.mpa")
cores=$(nproc)
threads="1 2 4 8"
[ "$cores" -gt 8 ] && threads+=" $cores"

# peak_mb FILE: the largest summed resident size, in MB, of the processes
# whose name holds ruvexhost, twolame or lame, until FILE is written (a
# finished job stays a process, for kill -0, until it is waited for).
peak_mb() {
    local done=$1 peak=0 now
    while [ ! -s "$done" ]; do
        now=$(ps -eo rss=,comm= | awk '/ruvexhost|twolame|lame/ { s += $1 } END { print s + 0 }')
        [ "$now" -gt "$peak" ] && peak=$now
        sleep 0.05
    done
    echo $((peak / 1024))
}

# run_one KEY COMMAND...: "CPU WALL PEAK" of the command, appended under KEY.
run_one() {
    local key=$1 times peak
    shift
    local TIMEFORMAT='%3U %3S %3R'
    : >"$out/rc"
    { { time "$@" >/dev/null 2>&1 </dev/null; } 2>"$out/time" ; echo $? >"$out/rc"; } &
    local job=$!
    peak=$(peak_mb "$out/rc")
    # Only this job: Wine's display and desktop run in the background too.
    wait "$job"
    [ "$(cat "$out/rc")" = 0 ] || { echo "bench-scaling: $key failed" >&2; return 1; }
    times=$(awk '{ printf "%.3f %.3f", $1 + $2, $3 }' "$out/time")
    echo "$key=$times $peak" >>"$out/kv"
    [ -z "${RUVEX_BENCH_KV:-}" ] || echo "$key=$times $peak" >>"$RUVEX_BENCH_KV"
}

host() {
    timeout 300 wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite --output "$win_output" "$win_input"
}

: >"$out/kv"
for cfg in "2 44100 192 twolame -b 192" "3 44100 128 lame -b 128"; do
    read -r layer rate kbps tool options <<<"$cfg"
    ruvex_configure "$layer" "$rate" "$kbps" "$out/ruvex.mpa"
    host >/dev/null 2>&1 # warm-up
    for _ in $(seq "$rounds"); do
        TOBREL_SEGMENTS=off run_one "scaling.L$layer.off" host
        for n in $threads; do
            TOBREL_THREADS=$n run_one "scaling.L$layer.$n" host
        done
        # shellcheck disable=SC2086
        run_one "scaling.L$layer.native" $tool $options --quiet "$input" "$out/native.out"
    done
done

printf '%s s input, %s rounds, medians; CPU: user + system s\n\n' "$seconds" "$rounds"
printf '%-10s %-8s %9s %9s %8s\n' setting run "wall s" "CPU s" "peak MB"
for layer in 2 3; do
    for run in off $threads native; do
        key=scaling.L$layer.$run
        med() { sed -n "s/^$key=//p" "$out/kv" | bench_column "$1" | bench_median; }
        printf '%-10s %-8s %9.3f %9.3f %8.0f\n' "Layer $layer" "$run" "$(med 2)" "$(med 1)" "$(med 3)"
    done
done
