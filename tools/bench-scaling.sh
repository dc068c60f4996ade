#!/usr/bin/env bash
# Wall and CPU time of `ruvexhost encode` (whole process, under Wine)
# against the number of Tobrel's worker threads, beside TOBREL_SEGMENTS=off
# and Debian's native twolame and lame, on a long input (tones and pink
# noise, 44.1 kHz stereo 16-bit), at Layer II 192k and Layer III 128k:
#   bash tools/bench-scaling.sh [SECONDS [ROUNDS]]    (default 600 s, 3 rounds)
# Every round runs each command once, in turn; the medians over the rounds
# are printed. For tools/bench-report.sh it appends a line a run,
#   scaling.L<layer>.<threads|off|native>=<CPU s> <wall s> <peak MB>
# to RUVEX_BENCH_KV. CPU is that of every process of the run (the
# wineserver's share too), and the peak the largest peak resident size of
# one of them, as bench/runstat.py finds them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-600}
rounds=${2:-3}
build=${RUVEX_BUILD_DIR:-build}
python=/usr/bin/python3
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

# run_one KEY COMMAND...: "CPU WALL PEAK" of the command, appended under KEY.
# bench/runstat.py counts every process of the run and no other: the peak
# is the largest of one process of it, whatever else runs on the machine.
run_one() {
    local key=$1 stats
    shift
    stats=$("$python" bench/runstat.py --prefix "$WINEPREFIX" -- "$@") || { echo "bench-scaling: $key failed" >&2; return 1; }
    read -r -a stats <<<"$stats"
    echo "$key=${stats[1]} ${stats[0]} ${stats[2]}" >>"$out/kv"
    [ -z "${RUVEX_BENCH_KV:-}" ] || echo "$key=${stats[1]} ${stats[0]} ${stats[2]}" >>"$RUVEX_BENCH_KV"
}

host=(timeout 300 wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite --output "$win_output" "$win_input")

: >"$out/kv"
for cfg in "2 44100 192 twolame -b 192" "3 44100 128 lame -b 128"; do
    read -r layer rate kbps tool options <<<"$cfg"
    ruvex_configure "$layer" "$rate" "$kbps" "$out/ruvex.mpa"
    "${host[@]}" >/dev/null 2>&1 </dev/null # warm-up
    for _ in $(seq "$rounds"); do
        TOBREL_SEGMENTS=off run_one "scaling.L$layer.off" "${host[@]}"
        for n in $threads; do
            TOBREL_THREADS=$n run_one "scaling.L$layer.$n" "${host[@]}"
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
