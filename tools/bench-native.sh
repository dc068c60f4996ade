#!/usr/bin/env bash
# Whole-process time of `ruvexhost encode` (host, plug-in and Tobrel.dll
# under Wine) against Debian's native encoder at the same setting, on the
# input tools/bench-encode.sh uses (tones and pink noise, 44.1 kHz stereo
# 16-bit):
#   bash tools/bench-native.sh [SECONDS [PAIRS]]     (default 60 s, 7 pairs)
# The two run in turn, A B A B ..., so that both see the same state of a
# machine whose speed drifts; every pair gives a ratio, and the medians of
# the times and of the ratios are printed. CPU time is user plus system of
# the process and its children; the persistent wineserver is up before the
# first run and not in the figures. RUVEX_BUILD_DIR picks another build
# folder (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
pairs=${2:-7}
build=${RUVEX_BUILD_DIR:-build}
bash tools/build.sh >/dev/null

. tools/wine-env.sh
. packaging/install-layout.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-natbench wine_env_start
trap wine_env_stop EXIT
# Without a process holding Wine's desktop open, every run would start it anew.
wine_env_keep_desktop "$build/bin/desktop_keeper.exe"

. tools/bench-lib.sh
out=$root/$build/bench-native
input=$(bench_input "$out" "$seconds")
ruvex_install RuvexNative "$build"
win_input=$(ruvex_windows_path "$input")
win_output=$(ruvex_windows_path "$out/ruvex.mpa")

printf '%s s input, %s pairs; medians. cpu: user + system s; x: ruvexhost / native, per pair\n\n' \
    "$seconds" "$pairs"
printf '%-34s %9s %9s %9s %9s %7s %7s\n' "ruvexhost encode vs" "host cpu" "host wall" \
    "nat. cpu" "nat. wall" "cpu x" "wall x"
for cfg in "2 44100 192 twolame -b 192" "3 44100 128 lame -b 128" "1 44100 192 twolame -b 192"; do
    read -r layer rate kbps tool options <<<"$cfg"
    ruvex_configure "$layer" "$rate" "$kbps" "$out/ruvex.mpa"
    # Warm-up: the first Wine process of a prefix starts Wine's services.
    timeout 120 wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite --output "$win_output" \
        "$win_input" >/dev/null 2>&1
    host() {
        bench_cpu_wall timeout 120 wine "$RUVEX_INSTALL_DIR/ruvexhost.exe" encode --quiet --overwrite \
            --output "$win_output" "$win_input" || { echo "bench-native: ruvexhost failed (layer $layer)" >&2; return 1; }
    }
    # shellcheck disable=SC2086
    native() { bench_cpu_wall $tool $options --quiet "$input" "$out/native.out"; }
    bench_turns "$pairs" host native >"$out/pairs"
    # For tools/bench-report.sh: wall and CPU of ruvexhost, then of the native encoder.
    [ -z "${RUVEX_BENCH_KV:-}" ] ||
        awk -v k="native.L$layer-$rate-$kbps.pair" '{ print k "=" $2, $1, $4, $3 }' "$out/pairs" >>"$RUVEX_BENCH_KV"
    col() { bench_column "$1" <"$out/pairs" | bench_median; }
    ratio() { bench_ratio "$1" "$2" <"$out/pairs" | bench_median; }
    printf '%-34s %9.3f %9.3f %9.3f %9.3f %7.3f %7.3f\n' "Layer $layer $rate Hz ${kbps}k, $tool $options" \
        "$(col 1)" "$(col 2)" "$(col 3)" "$(col 4)" "$(ratio 1 3)" "$(ratio 2 4)"
done
printf '\nThe natives run with --quiet. Layer I has no native encoder; it is shown against\n'
printf 'twolame (Layer II) at the same bitrate. Wine process start, the plug-in'"'"'s fixed\n'
printf 'waits (wall only) and the host'"'"'s input reading are in the host'"'"'s figures.\n'
