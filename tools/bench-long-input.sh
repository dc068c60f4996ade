#!/usr/bin/env bash
# ruvexhost on a long input beside a short one: its peak working set and its
# speed in x real time, which must not grow with the input's length (the
# host streams the file in blocks), and the time hostPump waited for input.
#   bash tools/bench-long-input.sh [LONG_MINUTES [SHORT_MINUTES [RUNS]]]
# Default 70 and 1 minutes of 44.1 kHz stereo 16-bit, Layer II at 192
# kbit/s, best of 2 runs each. The long input (about 740 MB for 70 minutes)
# is made once in <build>/bench-long-input/ and removed at the end unless
# RUVEX_KEEP_INPUT=1. RUVEX_BUILD_DIR picks another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
long=${1:-70}
short=${2:-1}
runs=${3:-2}
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null

. tools/wine-env.sh
. packaging/install-layout.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-longbench wine_env_start
trap wine_env_stop EXIT

out=$root/$build/bench-long-input
mkdir -p "$out"
. tools/bench-lib.sh
input() { # MINUTES -> path of the tones-plus-noise input that long
    [ -f "$out/input-$(($1 * 60))s.wav" ] || echo "bench-long-input: making $1 minutes of input" >&2
    bench_input "$out" "$(($1 * 60))"
}
ruvex_install RuvexLongBench "$build"
ruvex_configure 2 44100 192 "$out/output.mp2"
win_output=$(ruvex_windows_path "$out/output.mp2")

# best MINUTES -> "PEAK_MB SPEED WAITED_S" of the fastest of the runs (peak
# memory: the highest seen, which is what must stay flat).
best() {
    local f peak=0 speed=0 waited=0 line m s w
    f=$(ruvex_windows_path "$(input "$1")")
    for _ in $(seq "$runs"); do
        line=$(timeout 1800 wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite --output "$win_output" "$f" |
            sed -n 's/^memory: *\([0-9.]*\) MB.*/m=\1/p; s/^speed: *\([0-9.]*\)x.*/s=\1/p; s/^waited: *\([0-9.]*\) s.*/w=\1/p' |
            tr '\n' ' ')
        m=$(sed -n 's/.*m=\([0-9.]*\).*/\1/p' <<<"$line")
        s=$(sed -n 's/.*s=\([0-9.]*\).*/\1/p' <<<"$line")
        w=$(sed -n 's/.*w=\([0-9.]*\).*/\1/p' <<<"$line")
        [ -n "$m" ] && [ -n "$s" ] || { echo "bench-long-input: no report from ruvexhost" >&2; exit 1; }
        peak=$(awk -v a="$peak" -v b="$m" 'BEGIN { print (b > a ? b : a) }')
        if awk -v a="$speed" -v b="$s" 'BEGIN { exit !(b > a) }'; then speed=$s; waited=$w; fi
    done
    echo "$peak $speed $waited"
}

read -r sp ss sw < <(best "$short")
read -r lp ls lw < <(best "$long")
printf '\nruvexhost encode, Layer II 44100 Hz 192 kbit/s, 44.1 kHz stereo 16-bit input, best of %s\n\n' "$runs"
printf '%-12s %14s %12s %14s\n' "input" "peak memory" "speed" "hostPump wait"
printf '%-12s %11.1f MB %10.1fx %12.3f s\n' "$short min" "$sp" "$ss" "$sw"
printf '%-12s %11.1f MB %10.1fx %12.3f s\n' "$long min" "$lp" "$ls" "$lw"
awk -v sp="$sp" -v lp="$lp" -v ss="$ss" -v ls="$ls" 'BEGIN {
    printf "\nlong minus short: %+.1f MB peak working set; speed %+.1f %%\n", lp - sp, (ls / ss - 1) * 100 }'
[ "${RUVEX_KEEP_INPUT:-0}" = 1 ] || rm -f "$out/input-$((long * 60))s.wav"
