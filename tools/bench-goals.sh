#!/usr/bin/env bash
# The speed goals, each measured whole-process and beside the program a user
# would run instead, and printed beside its goal, met or not:
#   bash tools/bench-goals.sh [PAIRS [ROUNDS]]     (default 5 pairs, 3 rounds)
# - one 10-minute file: ruvexhost against twolame (Layer II 192k) and lame
#   (Layer III 128k), PAIRS pairs in turns on every core, then again with the
#   whole run (native encoder too) under taskset -c on 2, 4 and 8 cores; the
#   slowest of ruvexhost's runs against the fastest; the share of the run its
#   report says it waited in hostPump for input;
# - an album (10 tracks of 150-330 s, 2400 s) in one ruvexhost command and a
#   folder of 2000 files of 0.5 s, against the native encoder per file under
#   xargs -P$(nproc), ROUNDS rounds in turns at both layers, with peak memory;
# - CPU at one worker against TOBREL_SEGMENTS=off, and at $(nproc) workers
#   against as many serial encodes at once, measured in the same round
#   (tobrelbench --cpu where the built one has it, else through ruvexhost),
#   RUVEX_BENCH_CPU_ROUNDS rounds (default 9).
# CPU and memory of a run come from bench/runstat.py: every process of the
# run, ruvexhost's worker processes included. RUVEX_BENCH_GOALS picks parts
# (default "single album short cpu"); RUVEX_BUILD_DIR the build (default
# build). For tools/bench-report.sh it appends goals.* lines to RUVEX_BENCH_KV.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
pairs=${1:-5}
rounds=${2:-3}
# The CPU ratios are medians of rounds of a few seconds each, whose CPU the
# shared machine moves by a few per cent from one round to the next: at one
# worker, three rounds gave 0.97-1.08 and nine 0.98-1.05 (median 1.022).
cpu_rounds=${RUVEX_BENCH_CPU_ROUNDS:-9}
parts=${RUVEX_BENCH_GOALS:-single album short cpu}
build=${RUVEX_BUILD_DIR:-build}
python=/usr/bin/python3
bash tools/build.sh >/dev/null

. tools/wine-env.sh
. packaging/install-layout.sh
WINE_ENV_PREFIX=$root/$build/wineprefix-goals wine_env_start
trap wine_env_stop EXIT
wine_env_keep_desktop "$build/bin/desktop_keeper.exe"

. tools/bench-lib.sh
out=$root/$build/bench-goals
mkdir -p "$out"
kv=$out/kv
: >"$kv"
record() { # KEY VALUE...: a figure for the table, and for bench-report.sh
    echo "$1=${*:2}" >>"$kv"
    [ -z "${RUVEX_BENCH_KV:-}" ] || echo "$1=${*:2}" >>"$RUVEX_BENCH_KV"
}
ruvex_install RuvexGoals "$build"
host_exe=$RUVEX_INSTALL_DIR/ruvexhost.exe
cores=$(nproc)
record goals.cores "$cores"
record goals.pairs "$pairs"
record goals.rounds "$rounds"
record goals.cpu.rounds "$cpu_rounds"
record goals.load.before "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "bench-goals: load average $(cut -d' ' -f1-3 /proc/loadavg) before" >&2

# runstat LOG COMMAND...: "WALL CPU PEAK_MB SUM_MB PROCESSES LARGEST" of the
# whole run; RUNSTAT_STDIN=1 passes standard input on.
runstat() {
    local log=$1
    shift
    "$python" "$root/bench/runstat.py" --prefix "$WINEPREFIX" --log "$log" ${RUNSTAT_STDIN:+--stdin} -- "$@"
}

encoders() { # LAYER: "RATE KBPS TOOL OPTIONS" of the setting a layer is timed at
    case $1 in
        2) echo "44100 192 twolame -b 192" ;;
        3) echo "44100 128 lame -b 128" ;;
    esac
}

single() {
    local input win_input win_output layer rate kbps tool options cpus set
    input=$(bench_input "$out" 600)
    win_input=$(ruvex_windows_path "$input")
    win_output=$(ruvex_windows_path "$out/single.mpa")
    for layer in 2 3; do
        read -r rate kbps tool options <<<"$(encoders "$layer")"
        ruvex_configure "$layer" "$rate" "$kbps" "$out/single.mpa"
        timeout 120 wine "$host_exe" encode --quiet --overwrite --output "$win_output" "$win_input" >/dev/null 2>&1
        for cpus in "$cores" 8 4 2; do
            [ "$cpus" -le "$cores" ] || continue
            set=()
            [ "$cpus" = "$cores" ] || set=(taskset -c "0-$((cpus - 1))")
            echo "bench-goals: one 10-minute file, Layer $layer, $cpus cores" >&2
            for _ in $(seq "$pairs"); do
                local h n waited took
                h=$(runstat "$out/single.log" "${set[@]}" timeout 300 wine "$host_exe" encode --overwrite \
                    --output "$win_output" "$win_input") || { echo "bench-goals: ruvexhost failed:" >&2; cat "$out/single.log" >&2; return 1; }
                waited=$(sed -n 's/^waited: *\([0-9.]*\) s.*/\1/p' "$out/single.log" | tr -d '\r')
                took=$(sed -n 's/^time: *\([0-9.]*\) s.*/\1/p' "$out/single.log" | tr -d '\r')
                # shellcheck disable=SC2086
                n=$(runstat "$out/native.log" "${set[@]}" timeout 300 $tool $options --quiet "$input" "$out/native.out")
                read -r -a h <<<"$h"
                read -r -a n <<<"$n"
                # host wall, CPU, then native wall, CPU; then the host's own time and wait
                record "goals.single.L$layer.c$cpus" "${h[0]} ${h[1]} ${n[0]} ${n[1]} ${took:-0} ${waited:-0}"
            done
        done
    done
}

# bench_album DIR: ten tracks of 150, 170, ... 330 s (2400 s), made as
# bench_input makes its input, each with noise of its own.
bench_album() {
    local dir=$1 k s
    mkdir -p "$dir"
    for k in $(seq 10); do
        s=$((150 + 20 * (k - 1)))
        [ -f "$dir/track$(printf %02d "$k").wav" ] && continue
        mv "$(bench_input "$dir/tmp" "$s")" "$dir/track$(printf %02d "$k").wav"
    done
    rm -rf "$dir/tmp"
}

# bench_short DIR COUNT: COUNT files of 0.5 s cut from the 60 s input.
bench_short() {
    local dir=$1 count=$2 source
    [ "$(find "$dir" -name '*.wav' 2>/dev/null | wc -l)" = "$count" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir"
    source=$(bench_input "$out" 60)
    "$python" - "$source" "$dir" "$count" <<'EOF'
import sys, wave
source, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with wave.open(source) as w:
    params, frames = w.getparams(), w.readframes(w.getnframes())
step = params.framerate // 2
width = params.nchannels * params.sampwidth
for i in range(count):
    start = (i * step * 7) % (params.nframes - step)
    with wave.open("%s/short%04d.wav" % (folder, i), "wb") as o:
        o.setparams(params)
        o.writeframes(frames[start * width:(start + step) * width])
EOF
}

# folder NAME DIR: ROUNDS rounds of one ruvexhost command over DIR against
# the native encoder per file under xargs -P$(nproc), at both layers.
folder() {
    local name=$1 dir=$2 layer rate kbps tool options ext win_dir win_dest h n
    win_dir=$(ruvex_windows_path "$dir")
    win_dest=$(ruvex_windows_path "$out/$name-out")
    for layer in 2 3; do
        read -r rate kbps tool options <<<"$(encoders "$layer")"
        ext=mp$layer
        ruvex_configure "$layer" "$rate" "$kbps" "$out/single.mpa"
        echo "bench-goals: $name, Layer $layer" >&2
        for _ in $(seq "$rounds"); do
            rm -rf "$out/$name-out" "$out/$name-native"
            mkdir -p "$out/$name-native"
            h=$(runstat "$out/$name.log" timeout 600 wine "$host_exe" encode --quiet --overwrite \
                --output-dir "$win_dest" "$win_dir") || { echo "bench-goals: ruvexhost failed on $name:" >&2; tail "$out/$name.log" >&2; return 1; }
            [ "$(find "$out/$name-out" -name "*.$ext" | wc -l)" = "$(find "$dir" -name '*.wav' | wc -l)" ] ||
                { echo "bench-goals: ruvexhost did not write every file of $name" >&2; return 1; }
            # shellcheck disable=SC2086
            n=$(cd "$dir" && printf '%s\0' *.wav | RUNSTAT_STDIN=1 \
                runstat "$out/$name-native.log" xargs -0 -P"$cores" -I{} $tool $options --quiet {} "$out/$name-native/{}.$ext") ||
                { echo "bench-goals: $tool under xargs failed on $name:" >&2; tail "$out/$name-native.log" >&2; return 1; }
            [ "$(find "$out/$name-native" -name "*.$ext" | wc -l)" = "$(find "$dir" -name '*.wav' | wc -l)" ] ||
                { echo "bench-goals: $tool under xargs did not write every file of $name" >&2; return 1; }
            read -r -a h <<<"$h"
            read -r -a n <<<"$n"
            # host wall, CPU, largest process MB, sum MB; native wall, CPU, largest MB; the largest process
            record "goals.$name.L$layer" "${h[0]} ${h[1]} ${h[2]} ${h[3]} ${n[0]} ${n[1]} ${n[2]} ${h[5]}"
        done
    done
}

cpu() {
    local input win_input layer rate kbps tool options usage i
    input=$(bench_input "$out" 600)
    win_input=$(ruvex_windows_path "$input")
    usage=$(timeout 60 wine "$RUVEX_INSTALL_DIR/tobrelbench.exe" 2>&1 || true)
    local source=ruvexhost
    grep -q -- '--cpu' <<<"$usage" && source=tobrelbench
    record goals.cpu.source "$source"
    for layer in 2 3; do
        read -r rate kbps tool options <<<"$(encoders "$layer")"
        echo "bench-goals: CPU, Layer $layer, through $source" >&2
        if [ "$source" = tobrelbench ]; then
            mkdir -p "$out/cpu"
            for n in 1 "$cores"; do
                timeout 1200 wine "$RUVEX_INSTALL_DIR/tobrelbench.exe" --cpu "$n" "$cpu_rounds" "$win_input" \
                    "$(ruvex_windows_path "$out/cpu")" "$layer" "$rate" "$kbps" 2>&1 | tr -d '\r' >"$out/cpu.log" ||
                    { echo "bench-goals: tobrelbench --cpu failed:" >&2; tail "$out/cpu.log" >&2; return 1; }
                # "round K:  serial C s CPU W s wall;  N workers C s CPU W s wall;  [the control's;]  ratio R":
                # the workers' CPU, the reference's (serial, or one of the encodes at once), the ratio
                grep '^round' "$out/cpu.log" | while read -r line; do
                    local c
                    c=($(grep -o '[0-9.]* s CPU' <<<"$line" | cut -d' ' -f1))
                    # serial, the workers, and for more than one worker the encodes at once
                    local ref=${c[0]}
                    [ "$n" = 1 ] || ref=${c[2]}
                    record "goals.cpu.L$layer.w$n" "${c[1]} $ref ${line##*ratio }"
                done
            done
            continue
        fi
        ruvex_configure "$layer" "$rate" "$kbps" "$out/cpu.mpa"
        local one=(timeout 300 wine "$host_exe" encode --quiet --overwrite --output "$(ruvex_windows_path "$out/cpu.mpa")" "$win_input")
        "${one[@]}" >/dev/null 2>&1
        # As many serial encodes at once as there are workers, each to an output of its own.
        local at_once=(bash -c 'for i in $(seq "$3"); do
                TOBREL_SEGMENTS=off timeout 600 wine "$0" encode --quiet --overwrite --output "$1-$i.mpa" "$2" >/dev/null 2>&1 &
            done; wait' "$host_exe" "$(ruvex_windows_path "$out/cpu")" "$win_input" "$cores")
        for _ in $(seq "$cpu_rounds"); do
            local w s
            w=$(TOBREL_THREADS=1 runstat "$out/cpu.log" "${one[@]}")
            s=$(TOBREL_SEGMENTS=off runstat "$out/cpu.log" "${one[@]}")
            # the workers' CPU, the serial path's, their ratio
            record "goals.cpu.L$layer.w1" "$(awk -v a="$w" -v b="$s" 'BEGIN {
                split(a, x, " "); split(b, y, " "); print x[2], y[2], x[2] / y[2] }')"
            w=$(TOBREL_THREADS=$cores runstat "$out/cpu.log" "${one[@]}")
            s=$(runstat "$out/cpu-at-once.log" "${at_once[@]}")
            # the workers' CPU, that of one of the encodes at once, their ratio
            record "goals.cpu.L$layer.w$cores" "$(awk -v a="$w" -v b="$s" -v n="$cores" 'BEGIN {
                split(a, x, " "); split(b, y, " "); print x[2], y[2] / n, x[2] / (y[2] / n) }')"
        done
    done
}

for part in $parts; do
    case $part in
        single) single ;;
        album) bench_album "$out/album"; folder album "$out/album" ;;
        short) bench_short "$out/short" 2000; folder short "$out/short" ;;
        cpu) cpu ;;
        *) echo "bench-goals: no part $part (single, album, short, cpu)" >&2; exit 2 ;;
    esac
done
record goals.load.after "$(cut -d' ' -f1-3 /proc/loadavg)"
"$python" tools/bench-report.py goals --kv "$kv"
