#!/usr/bin/env bash
# Encoding speed as a multiple of real time for each layer, through the
# plug-in (ruvexhost.exe -> Ruvex.dll -> Tobrel.dll) and with the same
# encoder called directly (tobrelbench.exe -> Tobrel.dll), on the same input
# in the same block size; the ratio is what the plug-in costs.
#   bash tools/bench-encode.sh [SECONDS [RUNS]]     (default 60 s, best of 3)
# RUVEX_BUILD_DIR picks another build folder (default: build). With
# RUVEX_BENCH_KV naming a file, each run's pair of times is also appended to
# it as a key=value line (for tools/bench-report.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
runs=${2:-3}
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null

. tools/wine-env.sh
. packaging/install-layout.sh
prefix=$root/$build/wineprefix-encbench
WINE_ENV_PREFIX=$prefix wine_env_start
trap wine_env_stop EXIT

. tools/bench-lib.sh
out=$root/$build/bench-encode
ruvex_install RuvexBench "$build"
# "WALL CPU" seconds from a program's report
times_of() { sed -n 's/^time: *\([0-9.]*\) s.*/\1/p; s/^cpu: *\([0-9.]*\) s.*/\1/p' | tr '\n' ' '; echo; }

# best_times LAYER RATE KBPS INPUT -> best "plug-in-wall direct-wall plug-in-cpu direct-cpu
# plug-in-idle", the last being wall minus CPU time of the plug-in's fastest run: time
# in which the process computed nothing.
best_times() {
    local layer=$1 rate=$2 kbps=$3 input win_input win_plugin win_direct
    input=$(bench_input "$out" "$4")
    win_input=$(ruvex_windows_path "$input")
    win_plugin=$(ruvex_windows_path "$out/plugin.mpa")
    win_direct=$(ruvex_windows_path "$out/direct.mpa")
    ruvex_configure "$layer" "$rate" "$kbps" "$out/plugin.mpa"
    plugin() { wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite --output "$win_plugin" "$win_input" | times_of; }
    direct() { wine "$RUVEX_INSTALL_DIR/tobrelbench.exe" "$win_input" "$win_direct" "$layer" "$rate" "$kbps" | times_of; }
    # Lines of "plug-in-wall plug-in-cpu direct-wall direct-cpu".
    bench_turns "$runs" plugin direct >"$out/runs"
    [ -z "${RUVEX_BENCH_KV:-}" ] ||
        awk -v k="encode.L$layer-$rate-$kbps.pair" '{ print k "=" $0 }' "$out/runs" >>"$RUVEX_BENCH_KV"
    # Same encoder, same input, same block size: the streams must match.
    cmp -s "$out/plugin.mpa" "$out/direct.mpa" || echo "bench-encode: the plug-in's and the direct stream differ" >&2
    # The idle time is that of the plug-in's fastest run: wall minus CPU time,
    # time in which the process computed nothing.
    local idle
    idle=$(sort -g "$out/runs" | head -n 1 | awk '{ print $1 - $2 }')
    echo "$(bench_column 1 <"$out/runs" | bench_min) $(bench_column 3 <"$out/runs" | bench_min)" \
         "$(bench_column 2 <"$out/runs" | bench_min) $(bench_column 4 <"$out/runs" | bench_min) $idle"
}

printf '44.1 kHz stereo 16-bit, best of %s runs, times inside the process\n\n' "$runs"
printf '%-26s %9s %9s %9s %9s %8s %8s %7s\n' "layer, rate, bitrate" "plug-in s" "direct s" \
    "plug-in x" "direct x" "cost" "cpu cost" "idle"
for cfg in "1 44100 192 I" "2 44100 192 II" "3 44100 128 III"; do
    set -- $cfg
    read -r pl dl pc dc idle < <(best_times "$1" "$2" "$3" "$seconds")
    awk -v s="$seconds" -v pl="$pl" -v dl="$dl" -v pc="$pc" -v dc="$dc" -v idle="$idle" \
        -v name="Layer $4, $2 Hz, $3k" 'BEGIN {
        printf "%-26s %9.3f %9.3f %9.1f %9.1f %+7.2f%% %+7.2f%% %5.0fms\n", name, pl, dl, s / pl,
            s / dl, (pl / dl - 1) * 100, (pc / dc - 1) * 100, idle * 1000 }'
done
printf '\n%s s input. cost: plug-in time / direct time - 1, wall clock; cpu cost: the same in\n' "$seconds"
printf 'process CPU time (10 ms ticks); idle: wall minus CPU time of the plug-in run, the time its\n'
printf 'waits add (the direct calls have none).\n'
